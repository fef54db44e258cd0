// Sent messages: where and when they run, waking a wait for them, time-outs,
// broadcasts, and senders that are sent to while they wait.
#include "win32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace {

using zel_test::drain_queue;
using zel_test::event;
using zel_test::hang_guard_ms;
using zel_test::win32_thread;
using zel_test::window_class;

// The message the tests send. It belongs to a window class's own range, so
// no broadcast carries it.
constexpr UINT test_message = WM_USER + 7;

// The message the tests broadcast: a registered one, as broadcasts should
// use, which no other program's window acts on.
UINT broadcast_message() {
    static const UINT message = RegisterWindowMessageA("zel_sent_messages_test_broadcast");
    return message;
}

struct delivery {
    DWORD thread;
    HWND hwnd;
    UINT message;
    WPARAM wparam;
};

// What the recording procedure heard, from any thread.
class delivery_log {
public:
    void add(const delivery& d) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_list.push_back(d);
    }
    std::vector<delivery> list() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_list;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_list.clear();
    }

private:
    std::mutex m_lock;
    std::vector<delivery> m_list;
};

delivery_log& heard() {
    static delivery_log log;
    return log;
}

// Records the tests' messages and answers 100 + wParam, after keeping busy
// for lParam milliseconds.
LRESULT CALLBACK recording_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != test_message && message != broadcast_message()) {
        return DefWindowProcA(hwnd, message, wparam, lparam);
    }
    heard().add({GetCurrentThreadId(), hwnd, message, wparam});
    if (lparam > 0) Sleep(static_cast<DWORD>(lparam));
    return static_cast<LRESULT>(100 + wparam);
}

// For windows of threads other than the test's: window_class keeps its own
// windows in a list that only the test thread may touch.
HWND make_window(const window_class& cls, HWND parent = nullptr, DWORD style = 0) {
    return CreateWindowExA(0, cls.name(), "zel test window", style, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, parent, nullptr, GetModuleHandleA(nullptr),
                           nullptr);
}

// Returns once a message sent to this thread is waiting, without running it.
bool wait_for_a_sent_message() {
    return MsgWaitForMultipleObjects(0, nullptr, FALSE, hang_guard_ms, QS_SENDMESSAGE) ==
           WAIT_OBJECT_0;
}

// A thread with a window of its own that runs its message loop until WM_QUIT.
class pumping_thread {
public:
    explicit pumping_thread(const window_class& cls)
        : m_thread([this, &cls] {
              m_window = make_window(cls);
              m_ready.set();
              MSG msg;
              while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
              return DWORD{0};
          }) {
        m_ready.wait();
    }
    ~pumping_thread() {
        PostThreadMessageA(m_thread.id(), WM_QUIT, 0, 0);
        m_thread.join();
    }
    pumping_thread(const pumping_thread&) = delete;
    pumping_thread& operator=(const pumping_thread&) = delete;

    HWND window() const { return m_window; }
    DWORD id() const { return m_thread.id(); }

private:
    event m_ready;
    HWND m_window = nullptr;
    win32_thread m_thread;
};

class SentMessages : public ::testing::Test {
protected:
    void SetUp() override {
        if (zel_test::windows_unavailable()) GTEST_SKIP() << zel_test::no_windows_reason;
        drain_queue();
        heard().clear();
    }
    void TearDown() override { drain_queue(); }
};

TEST_F(SentMessages, RunOnTheReceiversThreadInsideItsPeekOrGetAndAreNeverReturned) {
    enum class retrieval { peek, peek_filtered, get };
    struct {
        const char* what;
        retrieval how;
    } const cases[] = {
        {"PeekMessageA", retrieval::peek},
        {"PeekMessageA filtered to another window and range, PM_NOREMOVE",
         retrieval::peek_filtered},
        {"GetMessageA, which goes on waiting for a posted message", retrieval::get},
    };
    window_class cls(recording_procedure);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard().clear();
        event created;
        HWND window = nullptr;
        std::size_t heard_when_woken = 0;
        BOOL retrieved = FALSE;
        MSG got{};
        win32_thread receiver([&] {
            window = make_window(cls);
            const HWND other = make_window(cls);
            created.set();
            if (!wait_for_a_sent_message()) return DWORD{1};
            heard_when_woken = heard().list().size();
            switch (c.how) {
                case retrieval::peek:
                    PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
                    retrieved = PeekMessageA(&got, nullptr, 0, 0, PM_REMOVE);
                    break;
                case retrieval::peek_filtered:
                    retrieved = PeekMessageA(&got, other, WM_USER + 50, WM_USER + 50, PM_NOREMOVE);
                    break;
                case retrieval::get:
                    // The sender posts WM_APP once its send has been answered.
                    retrieved = GetMessageA(&got, nullptr, 0, 0);
                    break;
            }
            return DWORD{0};
        });
        ASSERT_TRUE(created.wait());

        DWORD_PTR answer = 0;
        EXPECT_NE(
            SendMessageTimeoutA(window, test_message, 5, 0, SMTO_NORMAL, hang_guard_ms, &answer),
            0);
        EXPECT_EQ(answer, DWORD_PTR{105});
        if (c.how == retrieval::get) PostThreadMessageA(receiver.id(), WM_APP, 0, 0);
        ASSERT_TRUE(receiver.join());

        const std::vector<delivery> list = heard().list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].thread, receiver.id()) << "it ran on the window's thread";
        EXPECT_EQ(list[0].hwnd, window);
        EXPECT_EQ(heard_when_woken, 0u) << "the wait that woke for it did not run it";
        if (c.how == retrieval::peek_filtered) {
            EXPECT_FALSE(retrieved) << "nothing posted matches the filter";
        } else {
            EXPECT_TRUE(retrieved);
            EXPECT_EQ(got.message, WM_APP) << "only the posted message is returned";
        }
    }
}

TEST_F(SentMessages, WakeAWaitOnlyWhenItsMaskAsksForThem) {
    struct {
        const char* what;
        DWORD mask;
        bool wakes;
    } const cases[] = {
        {"QS_SENDMESSAGE", QS_SENDMESSAGE, true},
        {"0xFF, as the tuner thread waits", 0xFF, true},
        {"QS_ALLINPUT", QS_ALLINPUT, true},
        {"posted messages only", QS_POSTMESSAGE | QS_ALLPOSTMESSAGE, false},
    };
    window_class cls(recording_procedure);
    const HWND window = cls.create();
    ASSERT_NE(window, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard().clear();
        LRESULT sent = 0;
        win32_thread sender([&] {
            sent = SendMessageTimeoutA(window, test_message, 1, 0, SMTO_NORMAL, hang_guard_ms,
                                       nullptr);
            return DWORD{0};
        });
        // The send arrives during the wait, or before it.
        const DWORD woke =
            MsgWaitForMultipleObjects(0, nullptr, FALSE, c.wakes ? hang_guard_ms : 200, c.mask);
        EXPECT_EQ(woke, c.wakes ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        EXPECT_TRUE(heard().list().empty()) << "the wait leaves the message to PeekMessageA";

        ASSERT_TRUE(wait_for_a_sent_message());
        MSG msg;
        EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        ASSERT_TRUE(sender.join());
        EXPECT_NE(sent, 0);
        EXPECT_EQ(heard().list().size(), 1u);
    }
}

TEST_F(SentMessages, TimeOutOnAThreadThatDoesNotLookAtItsQueueAndAreWithdrawn) {
    struct {
        const char* what;
        UINT flags;
    } const cases[] = {
        {"SMTO_NORMAL", SMTO_NORMAL},
        {"SMTO_ABORTIFHUNG: the thread looked a moment ago, so it is not hung",
         SMTO_ABORTIFHUNG | SMTO_NORMAL},
    };
    window_class cls(recording_procedure);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard().clear();
        event created;
        event release;
        HWND window = nullptr;
        win32_thread receiver([&] {
            window = make_window(cls);
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
            created.set();
            release.wait();  // not looking at its queue meanwhile
            PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
            return DWORD{0};
        });
        ASSERT_TRUE(created.wait());

        SetLastError(ERROR_SUCCESS);
        DWORD_PTR answer = 7;
        EXPECT_EQ(SendMessageTimeoutA(window, test_message, 1, 0, c.flags, 100, &answer), 0);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        release.set();
        ASSERT_TRUE(receiver.join());
        EXPECT_TRUE(heard().list().empty()) << "a message not taken in time never runs";
    }
}

TEST_F(SentMessages, AbortIfHungGivesUpAtOnceOnAThreadThatHasNotLookedForFiveSeconds) {
    window_class cls(recording_procedure);
    event created;
    event release;
    HWND window = nullptr;
    win32_thread receiver([&] {
        window = make_window(cls);
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        created.set();
        release.wait(2 * hang_guard_ms);
        return DWORD{0};
    });
    ASSERT_TRUE(created.wait());
    Sleep(5500);

    SetLastError(ERROR_SUCCESS);
    const DWORD start = GetTickCount();
    EXPECT_EQ(
        SendMessageTimeoutA(window, test_message, 1, 0, SMTO_ABORTIFHUNG, hang_guard_ms, nullptr),
        0);
    EXPECT_LT(GetTickCount() - start, hang_guard_ms) << "it did not wait out its time-out";
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    release.set();
    ASSERT_TRUE(receiver.join());
}

TEST_F(SentMessages, TheTimeOutCoversTheProcedureUnlessTheReceiverMustBeHung) {
    struct {
        const char* what;
        UINT flags;
        bool answered;
    } const cases[] = {
        {"SMTO_NORMAL", SMTO_NORMAL, false},
        {"SMTO_NOTIMEOUTIFNOTHUNG", SMTO_NOTIMEOUTIFNOTHUNG, true},
    };
    window_class cls(recording_procedure);
    pumping_thread receiver(cls);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Wine enforces the time-out whatever the flags say.
        if (c.answered && zel_test::running_under_wine()) continue;
        SetLastError(ERROR_SUCCESS);
        DWORD_PTR answer = 0;
        // The procedure keeps busy for 300 ms, six times the time-out.
        const LRESULT sent =
            SendMessageTimeoutA(receiver.window(), test_message, 2, 300, c.flags, 50, &answer);
        if (c.answered) {
            EXPECT_NE(sent, 0);
            EXPECT_EQ(answer, DWORD_PTR{102});
        } else {
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        }
    }
}

TEST_F(SentMessages, BroadcastsReachEveryTopLevelWindowAndNoChild) {
    enum class function { send, send_timeout, send_notify };
    struct {
        const char* what;
        function how;
    } const functions[] = {
        {"SendMessageA", function::send},
        {"SendMessageTimeoutA", function::send_timeout},
        {"SendNotifyMessageA", function::send_notify},
    };
    window_class cls(recording_procedure);
    const HWND top = cls.create();
    const HWND owned = cls.create(top);
    const HWND child = cls.create(top, WS_CHILD);
    ASSERT_NE(child, nullptr);
    pumping_thread elsewhere(cls);
    std::vector<HWND> top_level{top, owned, elsewhere.window()};
    std::sort(top_level.begin(), top_level.end());

    for (const auto& f : functions) {
        // Under Wine a broadcast reaches every window of the Wine session,
        // and one that does not answer would hold SendMessageA for ever.
        if (f.how == function::send && zel_test::running_under_wine()) continue;
        for (const UINT message : {broadcast_message(), test_message}) {
            SCOPED_TRACE(f.what);
            const bool reaches = message == broadcast_message();
            SCOPED_TRACE(reaches ? "a registered message"
                                 : "a message of a window class's own range, never broadcast");
            heard().clear();
            LRESULT result = 0;
            switch (f.how) {
                case function::send:
                    result = SendMessageA(HWND_BROADCAST, message, 9, 0);
                    break;
                case function::send_timeout:
                    result = SendMessageTimeoutA(HWND_BROADCAST, message, 9, 0, SMTO_ABORTIFHUNG,
                                                 hang_guard_ms, nullptr);
                    break;
                case function::send_notify:
                    result = SendNotifyMessageA(HWND_BROADCAST, message, 9, 0);
                    // Sent messages run in order: once this is answered, so is the broadcast.
                    SendMessageA(elsewhere.window(), test_message, 0, 0);
                    break;
            }
            EXPECT_NE(result, 0);
            std::vector<HWND> reached;
            for (const delivery& d : heard().list()) {
                if (d.wparam != 9) continue;
                reached.push_back(d.hwnd);
                EXPECT_EQ(d.thread,
                          d.hwnd == elsewhere.window() ? elsewhere.id() : GetCurrentThreadId());
            }
            std::sort(reached.begin(), reached.end());
            EXPECT_EQ(reached, reaches ? top_level : std::vector<HWND>{});
        }
    }
}

// What the relaying procedure does with the message it is sent: it sends one
// to `target` in turn, and keeps the outcome.
struct relay_state {
    HWND target = nullptr;
    UINT time_out_ms = 0;
    LRESULT sent = 0;
    DWORD error = 0;
    DWORD_PTR answer = 0;
};
relay_state relay;

LRESULT CALLBACK relaying_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != test_message) return DefWindowProcA(hwnd, message, wparam, lparam);
    relay.sent = SendMessageTimeoutA(relay.target, test_message, 2, 0, SMTO_NORMAL,
                                     relay.time_out_ms, &relay.answer);
    relay.error = GetLastError();
    return static_cast<LRESULT>(100 + wparam);
}

// The other thread answers only once the test thread, which waits for that
// answer, has answered the message that it sends back: without running it
// while it waits, the test thread would hold both threads until the time-out.
TEST_F(SentMessages, ASenderRunsMessagesSentToItWhileItWaitsUnlessItBlocks) {
    enum class function { send, send_timeout_normal, send_timeout_block };
    struct {
        const char* what;
        function how;
        bool runs_incoming;
    } const cases[] = {
        {"SendMessageA", function::send, true},
        {"SendMessageTimeoutA, SMTO_NORMAL", function::send_timeout_normal, true},
        {"SendMessageTimeoutA, SMTO_BLOCK", function::send_timeout_block, false},
    };
    window_class cls(recording_procedure);
    window_class relaying(relaying_procedure);
    const HWND here = cls.create();
    ASSERT_NE(here, nullptr);
    pumping_thread other(relaying);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard().clear();
        relay = relay_state{};
        relay.target = here;
        relay.time_out_ms = c.runs_incoming ? hang_guard_ms : 300;
        LRESULT answer = 0;
        switch (c.how) {
            case function::send:
                answer = SendMessageA(other.window(), test_message, 1, 0);
                break;
            case function::send_timeout_normal:
            case function::send_timeout_block: {
                DWORD_PTR result = 0;
                const UINT flags = c.how == function::send_timeout_block ? SMTO_BLOCK : SMTO_NORMAL;
                EXPECT_NE(SendMessageTimeoutA(other.window(), test_message, 1, 0, flags,
                                              hang_guard_ms, &result),
                          0);
                answer = static_cast<LRESULT>(result);
                break;
            }
        }
        EXPECT_EQ(answer, 101);
        if (c.runs_incoming) {
            EXPECT_NE(relay.sent, 0);
            EXPECT_EQ(relay.answer, DWORD_PTR{102});
            const std::vector<delivery> list = heard().list();
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].thread, GetCurrentThreadId());
        } else {
            EXPECT_EQ(relay.sent, 0);
            EXPECT_EQ(relay.error, ERROR_TIMEOUT);
            EXPECT_TRUE(heard().list().empty());
        }
    }
}

TEST_F(SentMessages, ASenderIsLetGoWhenTheReceiverEndsOrItsWindowGoes) {
    struct {
        const char* what;
        bool destroy_window;
    } const cases[] = {
        {"the receiving thread ends", false},
        {"the window is destroyed", true},
    };
    window_class cls(recording_procedure);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard().clear();
        event created;
        event finish;
        HWND window = nullptr;
        win32_thread receiver([&] {
            window = make_window(cls);
            created.set();
            if (!wait_for_a_sent_message()) return DWORD{1};
            if (c.destroy_window) {
                DestroyWindow(window);
                finish.wait();  // the thread outlives its window
            }
            return DWORD{0};
        });
        ASSERT_TRUE(created.wait());
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(
            SendMessageTimeoutA(window, test_message, 1, 0, SMTO_NORMAL, hang_guard_ms, nullptr),
            0);
        EXPECT_NE(GetLastError(), ERROR_TIMEOUT) << "let go, not timed out";
        finish.set();
        ASSERT_TRUE(receiver.join());
        EXPECT_TRUE(heard().list().empty());
    }
}

TEST_F(SentMessages, ToAWindowOfTheSendingThreadCallItsProcedureAtOnce) {
    window_class cls(recording_procedure);
    const HWND window = cls.create();
    ASSERT_NE(window, nullptr);
    enum class function { send, send_timeout, send_notify };
    struct {
        const char* what;
        function how;
        LRESULT result;
    } const cases[] = {
        {"SendMessageA", function::send, 104},
        {"SendMessageTimeoutA, which ignores its time-out here", function::send_timeout, 104},
        {"SendNotifyMessageA", function::send_notify, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard().clear();
        LRESULT result = 0;
        switch (c.how) {
            case function::send:
                result = SendMessageA(window, test_message, 4, 0);
                break;
            case function::send_timeout: {
                DWORD_PTR answer = 0;
                EXPECT_NE(SendMessageTimeoutA(window, test_message, 4, 30, SMTO_NORMAL, 1, &answer),
                          0);
                result = static_cast<LRESULT>(answer);
                break;
            }
            case function::send_notify:
                result = SendNotifyMessageA(window, test_message, 4, 0);
                break;
        }
        EXPECT_EQ(result, c.result);
        const std::vector<delivery> list = heard().list();
        ASSERT_EQ(list.size(), 1u) << "called before the send returned";
        EXPECT_EQ(list[0].thread, GetCurrentThreadId());
    }

    ASSERT_TRUE(DestroyWindow(window));
    for (const HWND gone : {window, HWND{nullptr}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SendMessageA(gone, test_message, 0, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SendMessageTimeoutA(gone, test_message, 0, 0, SMTO_NORMAL, 100, nullptr), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SendNotifyMessageA(gone, test_message, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
}

TEST_F(SentMessages, SendNotifyMessageDoesNotWaitForAnotherThread) {
    window_class cls(recording_procedure);
    event created;
    event release;
    HWND window = nullptr;
    win32_thread receiver([&] {
        window = make_window(cls);
        created.set();
        release.wait();  // not looking at its queue meanwhile
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
        return DWORD{0};
    });
    ASSERT_TRUE(created.wait());
    EXPECT_TRUE(SendNotifyMessageA(window, test_message, 3, 0));
    EXPECT_TRUE(heard().list().empty());
    release.set();
    ASSERT_TRUE(receiver.join());
    const std::vector<delivery> list = heard().list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].thread, receiver.id());
}

TEST(RegisteredMessages, OneNamePerMessageInAnyCase) {
    const UINT first = RegisterWindowMessageA("zel_registered_message_test");
    EXPECT_GE(first, 0xC000u);
    EXPECT_LE(first, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageA("ZEL_Registered_Message_Test"), first);
    EXPECT_NE(RegisterWindowMessageA("zel_registered_message_test_2"), first);
}

}  // namespace
