// The updater's pieces: update list, safe paths, journal, status text, hashes, signatures, versions.
#include <gtest/gtest.h>

#include "guard/updater/program_version.h"
#include "guard/updater/update_crypto.h"
#include "guard/updater/update_key.h"
#include "guard/updater/update_manifest.h"
#include "guard/updater/update_status.h"
#include "tests/guard/update_release.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard::update {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// Well formed as a SHA-256 in hex, which is enough here: reading a list does not open or hash
// files.
const std::string kHash(64, 'a');

// Builds a list that is valid by itself, with tavix and tavix_guard as its first two entries.
// Lines passed in fileLines follow them, so the first added entry is files[2]; each needs its own
// line end.
std::string Manifest(const std::string& fileLines, const std::string& version = "1.4.0+27",
                     const std::string& header = "tavix-windows-update 1") {
    return header + "\nproduct tavix-windows\nchannel stable\nversion " + version + "\nnotes Fixes\n" +
           "file " + kHash + " 10 tavix\nfile " + kHash + " 10 tavix_guard\n" + fileLines;
}

TEST(UpdateManifest, ReadsEntriesWithLowerCaseHashesAndSlashPaths) {
    UpdateManifest m;
    std::string error;
    const std::string upper(64, 'B');
    // One added text covers several tolerances: an upper case hash, a backslash in the path, a CR
    // before the line end, a blank line and a key the parser does not know.
    ASSERT_TRUE(ParseManifest(Manifest("file " + upper + " 512 data\\app.so\r\n\nunknown key\n"), m, error))
        << error;
    EXPECT_EQ(m.version, "1.4.0+27");
    // The build is the number after the plus sign, so "1.4.0+27" gives 27.
    EXPECT_EQ(m.build, 27);
    EXPECT_EQ(m.notes, "Fixes");
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files[2].sha256, std::string(64, 'b'));
    EXPECT_EQ(m.files[2].size, 512u);
    EXPECT_EQ(m.files[2].path, "data/app.so");
}

TEST(UpdateManifest, RefusesWithTheReason) {
    const std::string header = "The update list has an unknown format.";
    const std::string invalid = "The update list contains an invalid file entry.";
    const std::string incomplete = "The update list is incomplete.";
    // Most texts differ from a valid list in a single point. 536870913 is 512 x 1024 x 1024 + 1,
    // one byte over 512 MiB. TAVIX is refused because it equals tavix apart from case. The list
    // for another product also lacks tavix_guard, yet the product is the reason reported, so that
    // check comes before the one for completeness.
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", header},
        {Manifest("", "1.4.0+27", "tavix-windows-update 2"), header},
        {Manifest("", "1.4.0"), incomplete},
        {Manifest("", "1.4.0+rc"), incomplete},
        {Manifest("file " + std::string(63, 'a') + " 1 x\n"), invalid},
        {Manifest("file " + std::string(63, 'a') + "g 1 x\n"), invalid},
        {Manifest("file " + kHash + " 536870913 big\n"), invalid},
        {Manifest("file " + kHash + " -1 big\n"), invalid},
        {Manifest("file " + kHash + " 1 ../evil\n"), invalid},
        {Manifest("file " + kHash + " 1 data/../../evil\n"), invalid},
        {Manifest("file " + kHash + " 1 /etc/evil\n"), invalid},
        {Manifest("file " + kHash + " 1 c:\\evil\n"), invalid},
        {Manifest("file " + kHash + " 1 data//x\n"), invalid},
        {Manifest("file " + kHash + " 1 data./x\n"), invalid},
        {Manifest("file " + kHash + " 1 unins000\n"), invalid},
        {Manifest("file " + kHash + " 1 TAVIX\n"), invalid},
        {Manifest("file " + kHash + " 1 x.tavix-new\n"), invalid},
        {"tavix-windows-update 1\nproduct other\nchannel stable\nversion 1+2\nfile " + kHash + " 1 tavix\n",
         "The update list is not for this app."},
        {"tavix-windows-update 1\nproduct tavix-windows\nchannel stable\nversion 1.0+2\nfile " + kHash +
             " 1 tavix\n",
         incomplete},
    };
    for (const auto& c : cases) {
        // Both are new for each case, so a reason left over from the previous text cannot satisfy
        // the comparison.
        UpdateManifest m;
        std::string error;
        EXPECT_FALSE(ParseManifest(c.text, m, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(UpdateManifest, AcceptsAHeaderWithBlanksOrCrAndUninstallerNamesInSubfolders) {
    UpdateManifest m;
    std::string error;
    // The uninstaller name is refused at the top of the install but allowed below a folder. The
    // short version "1+2" is enough, as only the part after the plus sign has to give a build
    // number.
    EXPECT_TRUE(ParseManifest(
        Manifest("file " + kHash + " 1 tools/unins000\n", "1+2", "  tavix-windows-update 1 \r"), m, error))
        << error;
    EXPECT_EQ(m.build, 2);
}

TEST(UpdateManifest, SafeRelativePaths) {
    // A blank inside a name is fine, and x.tavix-bad shows that only particular .tavix- endings
    // are reserved, not the prefix as such.
    for (const char* ok : {"tavix", "data/libapp.so", "a b/c", "tools/unins000.dat", "x.tavix-bad"})
        EXPECT_TRUE(IsSafeRelativePath(ok)) << ok;
    // Segments ending in a dot or a blank are refused because Windows drops those characters, so
    // two spellings could mean one file. x.TMP shows that endings are compared without regard to
    // case. A backslash is refused here although lists may use one: ParseManifest turns it into a
    // slash first.
    for (const char* bad :
         {"",    "/abs", "..",  "a/..", "./a", "a/./b", "a//b", "a/",   "a./b",  "a /b",       "uninstall",
          "a:b", "a*b",  "a?b", "a|b",  "a<b", "a\"b",  "a\\b", "a\tb", "x.TMP", "x.tavix-old"})
        EXPECT_FALSE(IsSafeRelativePath(bad)) << bad;
    // The limit is inclusive: 240 characters pass and 241 do not.
    EXPECT_TRUE(IsSafeRelativePath(std::string(240, 'a')));
    EXPECT_FALSE(IsSafeRelativePath(std::string(241, 'a')));
}

TEST(UpdateJournal, RoundTripsAndNeedsAPhase) {
    UpdateJournal j;
    j.phase = "swapping";
    j.before = "1.0.5+54";
    j.after = "1.0.6+60";
    j.deadline = -5;
    // The blank in the second path checks that a value runs to the end of its line and is not cut
    // at the first space.
    j.swapped = {"tavix", "data/a b"};
    j.added = {"new"};
    j.removed = {"old"};
    const std::string text = FormatJournal(j);
    // Paths are written in the order they were given, not sorted: tavix stays ahead of data/a b.
    EXPECT_EQ(
        text,
        "phase swapping\nbefore 1.0.5+54\nafter 1.0.6+60\ndeadline -5\nswapped tavix\nswapped data/a b\n"
        "added new\nremoved old\n");
    UpdateJournal back;
    ASSERT_TRUE(ParseJournal(text, back));
    EXPECT_EQ(back.phase, j.phase);
    EXPECT_EQ(back.deadline, -5);
    EXPECT_EQ(back.swapped, j.swapped);
    EXPECT_EQ(back.added, j.added);
    EXPECT_EQ(back.removed, j.removed);
    // Without a phase a reader could not tell an interrupted swap from a finished one, so such a
    // text is rejected as a whole.
    EXPECT_FALSE(ParseJournal("before 1\nafter 2\n", back));
    ASSERT_TRUE(ParseJournal("  phase awaiting \r\ndeadline 12\r\n", back));
    EXPECT_EQ(back.phase, "awaiting");
    EXPECT_EQ(back.deadline, 12);
}

TEST(UpdateStatusFile, NineLinesWithLineBreaksFlattened) {
    UpdateStatus s;
    s.current = "1.0.5+54";
    // The 77 passed in becomes updated_at, while checked_at comes from the status itself and is
    // still 0.
    EXPECT_EQ(
        FormatStatus(s, 77),
        "state=idle\ncurrent=1.0.5+54\navailable=\nnotes=\ndownloaded=0\ntotal=0\nerror=\nchecked_at=0\n"
        "updated_at=77\n");
    // Each CR or LF becomes one blank, so "a\r\nb" turns into "a  b" with two. A line break left
    // in a value would start a new line that reads as another key.
    s.notes = "a\r\nb";
    s.error = "x\ny";
    const std::string t = FormatStatus(s, 1);
    EXPECT_NE(t.find("notes=a  b\n"), std::string::npos);
    EXPECT_NE(t.find("error=x y\n"), std::string::npos);
}

TEST(UpdateCrypto, HashesFilesButNotLinks) {
    TempDir dir;
    testsupport::WriteFile(dir / "empty", "");
    std::string hex;
    // Starts at a value no file here has, so the 0 checked below must have been written by
    // HashFile.
    std::uint64_t size = 99;
    ASSERT_TRUE(HashFile(dir / "empty", hex, &size));
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(size, 0u);
    testsupport::WriteFile(dir / "abc", "abc");
    ASSERT_TRUE(HashFile(dir / "abc", hex, &size));
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The link points to a file that was hashed a moment ago, so the refusal is about the link and
    // not about its target.
    fs::create_symlink(dir / "abc", dir / "link");
    EXPECT_FALSE(HashFile(dir / "link", hex, &size));
    EXPECT_FALSE(HashFile(dir / "missing", hex, &size));
}

TEST(UpdateCrypto, HexToBytes) {
    std::vector<unsigned char> b;
    ASSERT_TRUE(HexToBytes("0aFf", b));
    EXPECT_EQ(b, (std::vector<unsigned char>{0x0a, 0xff}));
    EXPECT_FALSE(HexToBytes("abc", b));
    EXPECT_FALSE(HexToBytes("zz", b));
    // A failed conversion leaves no bytes behind, not even the two from the successful call above.
    EXPECT_TRUE(b.empty());
}

TEST(UpdateCrypto, VerifiesTheSignatureOfTheExactBytes) {
    ASSERT_EQ(UpdatePublicKeyHex().size(), 128u);
    const std::string text = "tavix-windows-update 1\nproduct tavix-windows\n";
    const std::string sig = testsupport::SignWithTestKey(text);
    // 128 hex digits are 64 bytes, the same length as the public key checked above.
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(VerifyManifestSignature(text, sig));
    // White space around the signature is ignored, so a signature file may end with a line break.
    // The signed text gets no such leniency: one added CR makes it fail.
    EXPECT_TRUE(VerifyManifestSignature(text, sig + "\r\n"));
    EXPECT_TRUE(VerifyManifestSignature(text, " " + sig + "\n"));
    EXPECT_FALSE(VerifyManifestSignature("tavix-windows-update 1\r\nproduct tavix-windows\n", sig));
    // The wrong lengths are 126 digits or 63 bytes, 130 digits or 65 bytes, and 127 digits, which
    // do not form whole bytes.
    EXPECT_FALSE(VerifyManifestSignature(text, sig.substr(0, 126)));
    EXPECT_FALSE(VerifyManifestSignature(text, sig + "00"));
    EXPECT_FALSE(VerifyManifestSignature(text, sig.substr(0, 127)));
    std::string flipped = sig;
    // Swaps one digit for another valid one, so the text still converts to 64 bytes and only the
    // verification itself can fail.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    EXPECT_FALSE(VerifyManifestSignature(text, flipped));
    // Another key's signature does not verify.
    EXPECT_FALSE(VerifySignatureWithKey(text, sig, std::string(128, '1')));
    EXPECT_FALSE(VerifySignatureWithKey(text, sig, ""));
    EXPECT_TRUE(VerifyManifestSignature("", testsupport::SignWithTestKey("")));
}

TEST(ProgramVersion, ReadsTheNoteWithoutRunningTheProgram) {
    TempDir dir;
    testsupport::WriteFile(dir / "tavix", testsupport::MakeProgram("1.4.0+27", "payload"), 0755);
    // A marker that shows whether the call wrote to text; when no version is found, it must be
    // left as it was.
    std::string text = "unchanged";
    EXPECT_EQ(ReadFileVersion(dir / "tavix", &text), 27);
    EXPECT_EQ(text, "1.4.0+27");
    // Run as a program, this script would print a version. Getting 0 and an untouched text shows
    // that the file is read and not executed.
    testsupport::WriteFile(dir / "script", "#!/bin/sh\necho 1.4.0+27\n", 0755);
    text = "unchanged";
    EXPECT_EQ(ReadFileVersion(dir / "script", &text), 0);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(ReadFileVersion(dir / "missing", &text), 0);
    // The first 100 bytes still look like the start of a program but the rest is cut off. The
    // reader has to return 0 instead of relying on data past the end.
    std::string truncated = testsupport::MakeProgram("1.4.0+27").substr(0, 100);
    testsupport::WriteFile(dir / "short", truncated);
    EXPECT_EQ(ReadFileVersion(dir / "short", &text), 0);
}

TEST(ProgramVersion, TheBuiltGuardCarriesItsVersion) {
    std::string text;
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path() / "tavix_guard_testkey";
    // The build number changes from build to build, so only its presence is checked, along with
    // the plus sign that separates it from the version.
    EXPECT_GT(ReadFileVersion(self, &text), 0);
    EXPECT_NE(text.find('+'), std::string::npos);
}

}  // namespace
}  // namespace tavix::guard::update
