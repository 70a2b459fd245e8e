/*
 * Exercises MethodChannel from call to reply over an InProcessMessenger. A client channel encodes
 * calls onto one channel name, and either a ScriptedChannelPlugin or a second MethodChannel on the
 * same messenger answers them. Calls are tasks that finish only while the Qt event loop runs, so
 * tests drive them with runSync or pump processEvents themselves. Client and server hold a plain
 * pointer to the messenger, which makes destruction order part of what is tested. PluginRegistry
 * is checked last and needs no event loop.
 */
#include "engine/method_channel.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include <thread>

#include "engine/async.h"
#include "engine/plugin_registrar.h"
#include "tests/support/scripted_channel_plugin.h"
#include "tests/support/task_wait.h"

namespace tavix::engine {
namespace {

using testsupport::runSync;
using testsupport::ScriptedChannelPlugin;
using namespace std::chrono_literals;

// The exception text check in InvokeMethodThrowsOneExceptionPerFailureKind repeats this name as a
// literal, so change both together.
constexpr const char* kChannel = "tavix/test_channel";

class MethodChannelTest : public ::testing::Test {
  protected:
    // The tests pump the Qt event loop, which needs an application object before the first call is
    // made.
    void SetUp() override { testsupport::ensureCoreApp(); }

    // Declared before client, which keeps its address: members are destroyed in reverse order, so
    // the client goes first.
    InProcessMessenger messenger;
    MethodChannel client{&messenger, kChannel};
};

// call() reports success, error, not implemented and missing plugin as values of one response type
// instead of throwing.
TEST_F(MethodChannelTest, CallerTellsTheFourOutcomesApart) {
    ScriptedChannelPlugin plugin(&messenger, kChannel);
    plugin.on("value", ScriptedChannelPlugin::value(EncodableMap{{"n", 3}}));
    plugin.on("null", ScriptedChannelPlugin::value({}));
    plugin.on("fail", ScriptedChannelPlugin::error("denied", "No access", EncodableList{1}));
    // "other" is not scripted: the plugin answers not implemented.

    auto value = runSync(client.call("value", EncodableMap{{"includeIcons", false}}));
    // ASSERT ends the test on failure, so value() below is read only from a successful response.
    ASSERT_TRUE(value.isSuccess());
    EXPECT_EQ(value.value(), EncodableValue(EncodableMap{{"n", 3}}));
    EXPECT_EQ(plugin.lastCall("value")->arguments, EncodableValue(EncodableMap{{"includeIcons", false}}));

    // A null answer is still a success and must not be mistaken for a method nobody implements.
    auto null = runSync(client.call("null"));
    ASSERT_TRUE(null.isSuccess());
    EXPECT_TRUE(null.value().isNull());

    auto error = runSync(client.call("fail"));
    ASSERT_TRUE(error.isError());
    EXPECT_EQ(error.errorCode(), "denied");
    EXPECT_EQ(error.errorMessage(), "No access");
    EXPECT_EQ(error.errorDetails(), EncodableValue(EncodableList{1}));

    EXPECT_TRUE(runSync(client.call("other")).isNotImplemented());

    // With the handler gone, the same call that succeeded above reports a missing plugin. Not
    // implemented is different: there a handler exists but does not know the method.
    plugin.unregister();
    EXPECT_TRUE(runSync(client.call("value")).isMissingPlugin());

    // A null messenger is accepted and gives the same outcome as a channel without a handler.
    MethodChannel detached(nullptr, kChannel);
    EXPECT_TRUE(runSync(detached.call("value")).isMissingPlugin());
}

// invokeMethod returns the bare value and turns each failure outcome of call() into its own
// exception type.
TEST_F(MethodChannelTest, InvokeMethodThrowsOneExceptionPerFailureKind) {
    ScriptedChannelPlugin plugin(&messenger, kChannel);
    plugin.on("ok", ScriptedChannelPlugin::value("fine"));
    plugin.on("fail", ScriptedChannelPlugin::error("E1"));

    EXPECT_EQ(runSync(client.invokeMethod("ok")), EncodableValue("fine"));
    try {
        runSync(client.invokeMethod("fail"));
        FAIL();
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), "E1");
        // The script gave only a code, so the message arrives as absent rather than as an empty
        // text.
        EXPECT_FALSE(e.message().has_value());
        EXPECT_EQ(e.kind(), MethodResponse::Kind::Error);
    }
    EXPECT_THROW(runSync(client.invokeMethod("nope")), NotImplementedException);
    plugin.unregister();
    try {
        runSync(client.invokeMethod("ok"));
        FAIL();
    } catch (const MissingPluginException& e) {
        EXPECT_NE(std::string(e.what()).find("tavix/test_channel"), std::string::npos);
    }
}

// A reply that cannot be decoded is none of the four outcomes, so call() throws here too, although
// it returns errors as values.
TEST_F(MethodChannelTest, UnreadableReplyIsAFaultNotAnAnswer) {
    ScriptedChannelPlugin plugin(&messenger, kChannel);
    // Tag 0 announces success and 7 a text of 200 bytes, but no bytes follow. The next reply
    // starts with 9, which is neither the success tag 0 nor the error tag 1.
    plugin.on("garbled", ScriptedChannelPlugin::rawReply(ByteList{0, 7, 200}));
    plugin.on("badTag", ScriptedChannelPlugin::rawReply(ByteList{9}));
    EXPECT_THROW(runSync(client.call("garbled")), CodecError);
    EXPECT_THROW(runSync(client.invokeMethod("badTag")), CodecError);
}

// Each branch of the handler treats its MethodResult in a different way, and the calls below check
// what the client sees for each.
TEST_F(MethodChannelTest, ServingSideAnswersWithTheCodec) {
    MethodChannel server(&messenger, kChannel);
    std::vector<std::string> seen;
    std::unique_ptr<MethodResult> parked;
    server.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        seen.push_back(call.method);
        if (call.method == "echo") {
            result->success(call.arguments);
        } else if (call.method == "fail") {
            result->error("bad", "went wrong", 42);
        } else if (call.method == "later") {
            // Moving the result out keeps the call open after the handler returns. In the "drop"
            // branch the result is destroyed instead, and that destruction sends the "unanswered"
            // error, so the caller does not wait forever.
            parked = std::move(result);
        } else if (call.method == "drop") {
            // dropped unanswered
        } else if (call.method == "throw") {
            throw std::runtime_error("boom");
        } else if (call.method == "twice") {
            result->success(1);
            result->success(2);  // ignored
        } else {
            result->notImplemented();
        }
    });

    // 1 << 40 does not fit in 32 bits, so the echo matches only if the full 64-bit value survives
    // both directions.
    EncodableValue args(
        EncodableMap{{"blockedApps", EncodableList{"a.exe"}}, {"until", std::int64_t{1} << 40}});
    auto echo = runSync(client.call("echo", args));
    EXPECT_EQ(echo.value(), args);

    auto fail = runSync(client.call("fail"));
    EXPECT_EQ(fail.errorCode(), "bad");
    EXPECT_EQ(fail.errorDetails(), EncodableValue(42));

    // A result kept by the handler and answered later (a delayed native answer).
    auto later = client.call("later");
    // The lambda dereferences parked, so the handler must have run by then. The call is therefore
    // issued before the timer is armed, and both are served once runSync turns the loop.
    QTimer::singleShot(1, [&] { parked->success("late"); });
    EXPECT_EQ(runSync(std::move(later)).value(), EncodableValue("late"));

    auto dropped = runSync(client.call("drop"));
    ASSERT_TRUE(dropped.isError());
    EXPECT_EQ(dropped.errorCode(), "unanswered");

    auto thrown = runSync(client.call("throw"));
    ASSERT_TRUE(thrown.isError());

    EXPECT_EQ(runSync(client.call("twice")).value(), EncodableValue(1));
    EXPECT_TRUE(runSync(client.call("unknown")).isNotImplemented());

    // Bytes that are no method call get an error answer, not a crash.
    std::optional<ByteList> raw;
    // A separate flag is needed because an empty optional is itself a possible reply and could not
    // be told from no reply yet.
    bool got = false;
    // Tag 3 starts an int32 that is cut short, where a method call must begin with its name as
    // text.
    messenger.send(kChannel, ByteList{3, 1}, [&](std::optional<ByteList> r) {
        raw = std::move(r);
        got = true;
    });
    while (!got) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ASSERT_TRUE(raw.has_value());
    auto env = StandardMethodCodec::decodeEnvelope(*raw);
    EXPECT_EQ(env.errorCode, "bad_call");
}

TEST_F(MethodChannelTest, DeliveryIsAsynchronousAndKeepsOrder) {
    MethodChannel server(&messenger, kChannel);
    std::vector<int> order;
    server.setMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        order.push_back(static_cast<int>(*call.arguments.asInt()));
        result->success(call.arguments);
    });
    // Starting all 20 calls before the loop turns shows that they queue up. Handler order and the
    // position of each result must then both match i.
    std::vector<QCoro::Task<MethodResponse>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(client.call("n", i));
    EXPECT_TRUE(order.empty());  // nothing runs inside the caller's own call
    for (auto& c : calls) EXPECT_FALSE(c.isReady());
    auto results = runSync(whenAll(std::move(calls)));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].value(), EncodableValue(i));
    }
}

TEST_F(MethodChannelTest, ReplyFromAnotherThreadComesBackOnTheMessengersThread) {
    MethodChannel server(&messenger, kChannel);
    std::thread worker;
    server.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
        // The handler returns at once and the answer is given on the worker, so the messenger has
        // to carry it back to its own thread.
        worker = std::thread([r = std::move(result)]() mutable { r->success("from worker"); });
    });
    auto response = client.call("slow");
    QThread* mine = QThread::currentThread();
    QThread* resumedOn = nullptr;
    // The lambda takes its inputs as parameters because those are copied into the coroutine frame.
    // Captures would live in the temporary lambda, which is gone before the coroutine resumes.
    auto watched = [](QCoro::Task<MethodResponse> t, QThread** where) -> QCoro::Task<MethodResponse> {
        auto r = co_await t;
        *where = QThread::currentThread();
        co_return r;
    }(std::move(response), &resumedOn);
    EXPECT_EQ(runSync(std::move(watched)).value(), EncodableValue("from worker"));
    EXPECT_EQ(resumedOn, mine);
    // Destroying a std::thread that is still joinable ends the program, so the join is required.
    worker.join();
}

TEST_F(MethodChannelTest, ServingChannelRemovesItsHandlerAndPendingCallsSurviveTheClient) {
    {
        MethodChannel server(&messenger, kChannel);
        server.setMethodCallHandler(
            [](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(1); });
        EXPECT_TRUE(messenger.hasHandler(kChannel));
    }
    EXPECT_FALSE(messenger.hasHandler(kChannel));

    ScriptedChannelPlugin plugin(&messenger, kChannel);
    plugin.on("m", ScriptedChannelPlugin::value(5));
    // Held replies wait for release(), which leaves the call pending while its client channel is
    // destroyed.
    plugin.hold(true);
    QCoro::Task<MethodResponse> pending;
    {
        MethodChannel shortLived(&messenger, kChannel);
        pending = shortLived.call("m");
    }
    QTimer::singleShot(1, [&] { plugin.release(); });
    EXPECT_EQ(runSync(std::move(pending)).value(), EncodableValue(5));
}

TEST_F(MethodChannelTest, AMessengerGoneBeforeTheReplyDropsItQuietly) {
    auto local = std::make_unique<InProcessMessenger>();
    std::unique_ptr<MethodResult> parked;
    MethodChannel server(local.get(), kChannel);
    server.setMethodCallHandler(
        [&](const MethodCall&, std::unique_ptr<MethodResult> r) { parked = std::move(r); });
    bool replied = false;
    local->send(kChannel, StandardMethodCodec::encodeMethodCall({"m", {}}),
                [&](std::optional<ByteList>) { replied = true; });
    while (!parked) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The server outlives the messenger here and holds its raw pointer, so the handler is removed
    // while the messenger still exists.
    server.setMethodCallHandler(nullptr);
    local.reset();
    parked->success(1);  // nobody is left to hear it
    parked.reset();
    // One more turn of the loop gives a wrongly queued reply the chance to show up before the
    // check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(replied);
}

TEST(PluginRegistry, HandsOutRegistrarsOnItsMessengerInOrder) {
    InProcessMessenger messenger;
    PluginRegistry registry(&messenger);
    auto audio = registry.registrarForPlugin("AudioPlugin");
    auto device = registry.registrarForPlugin("TavixDeviceControl");
    // Asking twice for one name is allowed. The name is listed once, at the place of its first
    // request.
    auto again = registry.registrarForPlugin("AudioPlugin");
    EXPECT_EQ(device->messenger(), &messenger);
    EXPECT_EQ(device->pluginName(), "TavixDeviceControl");
    EXPECT_EQ(registry.registeredPlugins(), (std::vector<std::string>{"AudioPlugin", "TavixDeviceControl"}));
    EXPECT_TRUE(registry.hasPlugin("TavixDeviceControl"));
    EXPECT_FALSE(registry.hasPlugin("Other"));
}

}  // namespace
}  // namespace tavix::engine
