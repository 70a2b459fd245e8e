#pragma once
// The device-control channel for app service tests: an in-process messenger installed as the app's
// messenger, with a scripted plugin serving "tavix/device_control" on it.
//   ChannelTest        the channel alone (a Qt event loop, nothing on disk)
//   DeviceControlTest  the channel on top of the store fixture (temporary APPDATA, preferences
//                      open, settable clock), for the operations that keep names in the preferences
#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>

#include "app/services/device_control/tavix_device_control_service.h"
#include "engine/binary_messenger.h"
#include "tests/app/services/store_test_env.h"
#include "tests/support/scripted_channel_plugin.h"

namespace tavix::devicetest {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using storetest::runSync;
using testsupport::ScriptedChannelPlugin;

class DeviceChannel {
  public:
    void install() {
        engine::setDefaultBinaryMessenger(&messenger);
        TavixDeviceControlService::resetForTests();
    }
    void uninstall() {
        storetest::drainEvents();
        TavixDeviceControlService::resetForTests();
        engine::setDefaultBinaryMessenger(nullptr);
    }

    // The argument map of the last call of the method.
    EncodableMap lastArgs(const std::string& method) const {
        const engine::MethodCall* call = plugin.lastCall(method);
        if (!call) {
            ADD_FAILURE() << "no call of " << method;
            return {};
        }
        const EncodableMap* map = call->argumentsMap();
        if (!map) {
            ADD_FAILURE() << method << " was not called with a map";
            return {};
        }
        return *map;
    }

    // Releases the held answers from the event loop, soon. A release still pending when the test
    // ends goes with the channel instead of firing into the next test.
    void releaseSoon() {
        QTimer::singleShot(1, &releaseContext, [this] { plugin.release(); });
    }

    engine::InProcessMessenger messenger;
    ScriptedChannelPlugin plugin{&messenger, std::string(TavixDeviceControlService::kChannelName)};
    QObject releaseContext;  // declared last, so it goes first
};

class ChannelTest : public ::testing::Test, public DeviceChannel {
  protected:
    void SetUp() override {
        storetest::ensureCoreApp();
        install();
    }
    void TearDown() override { uninstall(); }
};

class DeviceControlTest : public storetest::StoreTest, public DeviceChannel {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        install();
    }
    void TearDown() override {
        uninstall();
        StoreTest::TearDown();
    }
};

inline EncodableValue texts(std::initializer_list<const char*> items) {
    EncodableList list;
    for (const char* s : items) list.emplace_back(s);
    return EncodableValue(std::move(list));
}

}  // namespace tavix::devicetest
