// bench-libs: runner_core Qt6::Gui
// Scan of 500 desktop entries (each starting its own program, a third through "env" prefixes,
// a tenth hidden), with and without icons.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>

#include <filesystem>
#include <string>

#include "runner/app_icons.h"
#include "runner/installed_apps.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Member order matters: root is initialised from dir, so dir has to be declared before it.
struct Fixture {
    tavix::testsupport::TempDir dir{"tavix-bench"};
    fs::path root = dir.path();
    tavix::platform::DesktopEntrySearch search;

    // Writes one program, one desktop entry and one PNG per index, then points search at that
    // tree. All three share the name program-i, which is how Exec and Icon lead to the matching
    // files.
    explicit Fixture(int entries) {
        using tavix::testsupport::WriteFile;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "share/applications");
        fs::create_directories(root / "share/icons/hicolor/48x48/apps");
        QImage icon(48, 48, QImage::Format_ARGB32);
        icon.fill(Qt::darkCyan);
        for (int i = 0; i < entries; ++i) {
            std::string prog = "program-" + std::to_string(i);
            WriteFile(root / "bin" / prog, "#!/bin/true\n", 0755);
            // With 500 entries, indices 0, 3, ... 498 take the env form, 167 in all; the program
            // name then follows two variable assignments instead of coming first.
            std::string exec = i % 3 == 0 ? "env LANG=C FOO=bar " + prog + " --new %U" : prog + " %F";
            const std::string n = std::to_string(i);
            // Indices ending in 9 get NoDisplay=true, so 50 of 500 entries are marked hidden.
            WriteFile(root / "share/applications" / (prog + ".desktop"),
                      "[Desktop Entry]\nType=Application\nName=Program " + n + "\nName[de]=Programm " + n +
                          "\nComment=A program\nExec=" + exec + "\nIcon=" + prog + "\nTerminal=false\n" +
                          (i % 10 == 9 ? "NoDisplay=true\n" : "") + "Categories=Utility;\n");
            icon.save(
                QString::fromStdString((root / "share/icons/hicolor/48x48/apps" / (prog + ".png")).string()));
        }
        search.dataDirs = {root / "share"};
        search.pathDirs = {root / "bin"};
        search.iconBaseDirs = {root / "share/icons"};
        // A German locale makes the Name[de] line the matching translation, so the localized key
        // matters to the lookup.
        search.locale = "de_DE.UTF-8";
    }
};

Fixture& fixture() {
    // Built on the first call and kept until exit, so the benchmarks share one tree. Each calls
    // this before its timing loop, which keeps the file writing out of the measurements.
    static Fixture f(500);
    return f;
}

void BM_ScanWithoutIcons(benchmark::State& state) {
    auto& f = fixture();
    size_t n = 0;
    for (auto _ : state) {
        auto apps = tavix::runner::ScanInstalledApps(f.search);
        n = apps.size();
        benchmark::DoNotOptimize(apps);
    }
    // Holds the size of the last scan only, not a sum over the iterations.
    state.counters["apps"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanWithoutIcons)->Unit(benchmark::kMillisecond);

// Icons rendered for the first time (as on the refresh after start).
void BM_ScanWithIconsCold(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Created inside the loop so that no icon rendered in one iteration is remembered in the
        // next; its construction and destruction are timed too.
        tavix::runner::AppIconRenderer renderer;
        auto apps = tavix::runner::ScanInstalledApps(f.search);
        tavix::runner::FillAppIcons(apps, f.search, {}, renderer);
        benchmark::DoNotOptimize(apps);
    }
}
BENCHMARK(BM_ScanWithIconsCold)->Unit(benchmark::kMillisecond);

// Later refreshes: the icon files are unchanged, so the remembered PNGs are reused.
void BM_ScanWithIconsWarm(benchmark::State& state) {
    auto& f = fixture();
    tavix::runner::AppIconRenderer renderer;
    auto warm = tavix::runner::ScanInstalledApps(f.search);
    // This untimed pass fills the renderer that the loop goes on using; without it the first
    // iteration would include the cold rendering.
    tavix::runner::FillAppIcons(warm, f.search, {}, renderer);
    for (auto _ : state) {
        auto apps = tavix::runner::ScanInstalledApps(f.search);
        tavix::runner::FillAppIcons(apps, f.search, {}, renderer);
        benchmark::DoNotOptimize(apps);
    }
}
BENCHMARK(BM_ScanWithIconsWarm)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must precede the QGuiApplication, which picks its platform plugin on construction. It
    // replaces any value already in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
