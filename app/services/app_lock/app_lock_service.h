#pragma once
// The app's PIN lock: a salted, stretched hash of a 4-digit PIN and the flag for unlocking with
// the system's user verification, kept in the preference store. The PIN itself is never stored.
//
// After five wrong PINs in a row every further try must wait, longer each time; the count and the
// instant of the next allowed try are kept in the store, so a restart does not reset them. A right
// PIN resets both.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <string>

namespace tavix {

struct PinCheck {
    enum class Outcome { accepted, wrong, waiting };
    Outcome outcome = Outcome::wrong;
    // While waiting: milliseconds until the next try is taken.
    std::int64_t waitMillis = 0;
    bool ok() const { return outcome == Outcome::accepted; }
};

class AppLockService {
  public:
    static constexpr const char* kSaltKey = "app_lock_pin_salt";
    static constexpr const char* kHashKey = "app_lock_pin_hash";
    static constexpr const char* kBiometricKey = "app_lock_biometric";
    static constexpr const char* kFailuresKey = "app_lock_failed_attempts";
    static constexpr const char* kRetryAtKey = "app_lock_retry_at";
    // Wrong PINs allowed before the waits start.
    static constexpr int kFreeAttempts = 5;
    static constexpr int kIterations = 120000;

    static QCoro::Task<bool> isEnabled();
    static QCoro::Task<> setPin(std::string pin);
    // Checks the PIN against the stored hash, honouring and updating the wait after wrong PINs.
    static QCoro::Task<PinCheck> checkPin(std::string pin);
    static QCoro::Task<bool> verifyPin(std::string pin);
    // Removes the lock (hash, salt, biometric flag) after checking the PIN.
    static QCoro::Task<PinCheck> clearPinChecked(std::string pin);
    static QCoro::Task<bool> clearPin(std::string pin);
    static QCoro::Task<bool> biometricEnabled();
    static QCoro::Task<> setBiometricEnabled(bool value);
    // No system user verification on this platform: always false.
    static QCoro::Task<bool> biometricAvailable();
    static QCoro::Task<bool> authenticateBiometric();

    // PBKDF2-HMAC-SHA256 of the PIN over the salt text's UTF-8 bytes, as 64 lower-case hex digits.
    static std::string digest(const std::string& pin, const std::string& salt);
    // 16 secure random bytes in base64url with padding (24 characters).
    static std::string newSalt();
    // The wait before the try after the given number of consecutive wrong PINs (0 for the first five).
    static std::int64_t delayMillisAfter(std::int64_t failures);
    // Equal lengths and equal code units, without stopping early.
    static bool constantTimeEquals(const std::string& a, const std::string& b);
};

}  // namespace tavix
