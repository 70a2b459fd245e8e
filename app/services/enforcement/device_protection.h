#pragma once
// Whether this PC can enforce blocking (EnforcementReadiness) and setting that up
// (EnterpriseEnforcementService). On the desktop the one permission that matters is device
// protection: the guard answering on its socket (a console guard started for a run counts), or
// the guard service "TavixGuard.service" running under systemd. It is set up by
// running the guard program's install command with administrator rights through pkexec, argv only,
// and only when the guard program and every folder above it belong to root and nobody else can
// write them.
#include <QCoro/QCoroTask>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "platform/service_control.h"

namespace tavix {

// In this order; the order is what request() switches on.
enum class EnforcementPermission { accessibility, desktopProtection, usageAccess, overlay, notifications };

struct PermissionStatus {
    EnforcementPermission permission;
    bool granted;
    bool operator==(const PermissionStatus&) const = default;
};

class EnforcementReadiness {
  public:
    // isGranted(desktopProtection).
    static QCoro::Task<bool> canEnforce();
    // Device protection, asked off the UI thread: granted when systemd runs the guard service or
    // the guard answers "#ping" on its socket; when systemd reports the unit stopped and the guard
    // does not answer, refused; when neither can tell (no unit, no answer), the desktop program's
    // answer. Every other permission counts as granted.
    static QCoro::Task<bool> isGranted(EnforcementPermission permission);
    // desktopProtection when it is not granted, else nothing.
    static QCoro::Task<std::vector<EnforcementPermission>> missingForRules();
    static QCoro::Task<std::vector<PermissionStatus>> statuses();
    // Acts on one permission; an error text for the screen, or none.
    static QCoro::Task<std::optional<std::string>> request(EnforcementPermission permission);

    // Replaces the systemd query (tests only; nullptr restores it).
    static void setServiceControlForTests(platform::ServiceControl* control);

    // When TAVIX runs as root or another system account, the guard never ends that account's
    // programs (system accounts are never touched): only the shield covers them. The line that says
    // so, or none for a person's account.
    static std::optional<std::string> shieldOnlyNote();
    // The account the note is about (tests only; none: the running process's).
    static void setAccountForTests(std::optional<uid_t> uid);
};

class EnterpriseEnforcementService {
  public:
    // The enterprise script, in the "enterprise" folder beside the desktop program. It keeps its
    // product-wide name; pkexec runs it through its own interpreter line.
    static constexpr const char* kEnterpriseScriptName = "Apply-TavixEnterprise.ps1";
    static constexpr const char* kPkexecPath = "/usr/bin/pkexec";

    // Each gives an error text for the screen, or none on success.
    static QCoro::Task<std::optional<std::string>> enableDeviceProtection();
    // The enterprise script through pkexec, waited for: apply installs and starts the guard service
    // for every user; clear stops and removes it and restores the hosts file.
    static QCoro::Task<std::optional<std::string>> applyAppLocker();
    static QCoro::Task<std::optional<std::string>> clearAppLocker();

    // What the service runs on; tests replace it.
    struct Environment {
        platform::ProcessRunner* runner = nullptr;        // nullptr: the system's runner
        std::optional<std::filesystem::path> installDir;  // none: the desktop program's folder
        // Checks a program before it is elevated; none: the root-ownership rule.
        std::function<std::string(const std::filesystem::path&, std::filesystem::path*)> checkTarget;
    };
    static void setEnvironmentForTests(Environment environment);
    static void resetEnvironmentForTests();
};

}  // namespace tavix
