/*
 * Keeps a PIN lock in the preference store and decides whether a typed PIN is taken. checkPin is
 * the centre: verifyPin, clearPin and clearPinChecked all go through it, so they share one failure
 * count and one wait. The class holds no state in memory; each operation on the lock first awaits
 * the store and then works on its keys. A store that does not open, a failed digest or a failed
 * random generator leaves the coroutine as a std::runtime_error.
 */
#include "app/services/app_lock/app_lock_service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"
#include "common/clock.h"
#include "common/log.h"

namespace tavix {

namespace {

// Awaiting the service first lets it open the preferences. The result is never null, so callers
// use it without a check.
QCoro::Task<PreferencesStore*> store() {
    co_await StorageService::getInstance();
    PreferencesStore* p = StorageService::preferences();
    if (!p) throw std::runtime_error("preference store not open");
    co_return p;
}

// Packs three bytes into 24 bits and cuts those into four 6-bit indexes. Bytes past the end count
// as zero and show up as padding: 16 bytes give five full groups (20 characters), then one byte
// gives two characters and "==", 24 in all.
std::string base64url(const unsigned char* data, std::size_t n) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t b0 = data[i];
        const std::uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? alphabet[v & 63] : '=';
    }
    return out;
}

// A right PIN, or one checked while no wait is due, resets nothing else; the count is kept.
QCoro::Task<> recordFailure(PreferencesStore* p, std::int64_t failures) {
    auto a = p->setInt(AppLockService::kFailuresKey, failures);
    co_await a;
    // The first four failures store the count alone. The fifth also stores now + 30,000 ms as the
    // instant of the next try.
    const std::int64_t delay = AppLockService::delayMillisAfter(failures);
    if (delay > 0) {
        auto b = p->setInt(AppLockService::kRetryAtKey, Clock::instance().nowMillis() + delay);
        co_await b;
    }
}

// Removes only keys that exist, so a right PIN with no failures before it writes nothing.
QCoro::Task<> resetFailures(PreferencesStore* p) {
    if (p->containsKey(AppLockService::kFailuresKey)) {
        auto a = p->remove(AppLockService::kFailuresKey);
        co_await a;
    }
    if (p->containsKey(AppLockService::kRetryAtKey)) {
        auto b = p->remove(AppLockService::kRetryAtKey);
        co_await b;
    }
}

}  // namespace

// The iteration count is not stored beside the hash. Changing kIterations makes every PIN hash
// already stored fail to match.
std::string AppLockService::digest(const std::string& pin, const std::string& salt) {
    std::array<unsigned char, 32> out{};
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          kIterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("PIN digest failed");
    static const char* hex = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    // Each byte gives two digits, high half first: 0xAF gives hex[10] and hex[15], "af". The
    // unsigned type keeps both indexes within 0 to 15.
    for (unsigned char c : out) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text;
}

// The text returned here is itself the salt: setPin stores it and digest takes its characters, so
// nothing ever decodes it back to bytes.
std::string AppLockService::newSalt() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("secure random generator failed");
    return base64url(bytes.data(), bytes.size());
}

std::int64_t AppLockService::delayMillisAfter(std::int64_t failures) {
    if (failures < kFreeAttempts) return 0;
    // 30 s after the fifth wrong PIN, doubling with every further one, at most an hour.
    const std::int64_t steps = std::min<std::int64_t>(failures - kFreeAttempts, 7);
    // Five failures give 30,000 ms, eight give 240,000 and eleven 1,920,000. Twelve give 30,000 <<
    // 7 = 3,840,000, cut to 3,600,000. Capping the steps at 7 also keeps the shift in range
    // however large the stored count is.
    return std::min<std::int64_t>(30'000LL << steps, 3'600'000);
}

bool AppLockService::constantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Equal bytes XOR to 0 and OR never clears a bit, so one difference anywhere leaves diff
    // nonzero to the end.
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

QCoro::Task<bool> AppLockService::isEnabled() {
    PreferencesStore* p = co_await store();
    const auto hash = p->getString(kHashKey);
    // An empty hash counts as no lock, as it does in checkPin.
    co_return hash && !hash->empty();
}

QCoro::Task<> AppLockService::setPin(std::string pin) {
    PreferencesStore* p = co_await store();
    const std::string salt = newSalt();
    // The salt goes first, so an interrupted write never leaves a hash without its salt.
    auto a = p->setString(kSaltKey, salt);
    co_await a;
    auto b = p->setString(kHashKey, digest(pin, salt));
    co_await b;
    // A new PIN starts with no failures and no wait left over from the old one.
    co_await resetFailures(p);
    log::debug("[AppLock] setPin");
}

QCoro::Task<PinCheck> AppLockService::checkPin(std::string pin) {
    PreferencesStore* p = co_await store();
    // A missing count reads as 0, and so does a negative one.
    const std::int64_t failures = std::max<std::int64_t>(0, p->getInt(kFailuresKey).value_or(0));
    const std::int64_t now = Clock::instance().nowMillis();
    if (const std::int64_t delay = delayMillisAfter(failures); delay > 0) {
        std::int64_t retryAt = p->getInt(kRetryAtKey).value_or(0);
        // A clock set back must not stretch the wait beyond its length.
        if (retryAt - now > delay) {
            // With six failures the delay is 60,000. If now is 1,000,000 and the stored instant
            // 5,000,000, the wait is cut to end at 1,060,000. Storing that instant makes the next
            // try count down from it instead of starting a full wait again.
            retryAt = now + delay;
            auto a = p->setInt(kRetryAtKey, retryAt);
            co_await a;
        }
        // A try during the wait ends before the hash is read and does not raise the count. Once
        // the wait is over the count still stands, so the next wrong PIN leads to the next longer
        // wait.
        if (now < retryAt) co_return PinCheck{PinCheck::Outcome::waiting, retryAt - now};
    }
    const auto hash = p->getString(kHashKey);
    const auto salt = p->getString(kSaltKey);
    bool right = false;
    // With no usable hash or no salt the PIN cannot be right, and the try is counted as wrong.
    if (hash && salt && !hash->empty()) right = constantTimeEquals(digest(pin, *salt), *hash);
    if (right) {
        co_await resetFailures(p);
        co_return PinCheck{PinCheck::Outcome::accepted, 0};
    }
    co_await recordFailure(p, failures + 1);
    log::debug("[AppLock] verifyPin refused");
    co_return PinCheck{PinCheck::Outcome::wrong, 0};
}

QCoro::Task<bool> AppLockService::verifyPin(std::string pin) {
    const PinCheck check = co_await checkPin(std::move(pin));
    // Wrong and waiting both become false; callers that need the remaining time use checkPin.
    co_return check.ok();
}

QCoro::Task<PinCheck> AppLockService::clearPinChecked(std::string pin) {
    // An accepted check has already removed the failure count and the retry instant, so only the
    // three keys below remain to be removed.
    const PinCheck check = co_await checkPin(std::move(pin));
    if (!check.ok()) co_return check;
    PreferencesStore* p = co_await store();
    // The hash goes first: without it the lock is off whatever else remains.
    auto a = p->remove(kHashKey);
    co_await a;
    auto b = p->remove(kSaltKey);
    co_await b;
    auto c = p->remove(kBiometricKey);
    co_await c;
    log::debug("[AppLock] clearPin");
    co_return check;
}

QCoro::Task<bool> AppLockService::clearPin(std::string pin) {
    const PinCheck check = co_await clearPinChecked(std::move(pin));
    co_return check.ok();
}

QCoro::Task<bool> AppLockService::biometricEnabled() {
    PreferencesStore* p = co_await store();
    co_return p->getBool(kBiometricKey).value_or(false);
}

QCoro::Task<> AppLockService::setBiometricEnabled(bool value) {
    PreferencesStore* p = co_await store();
    auto a = p->setBool(kBiometricKey, value);
    co_await a;
}

QCoro::Task<bool> AppLockService::biometricAvailable() {
    co_return false;
}

QCoro::Task<bool> AppLockService::authenticateBiometric() {
    const bool available = co_await biometricAvailable();
    if (!available) co_return false;
    co_return false;
}

}  // namespace tavix
