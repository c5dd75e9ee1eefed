// The application-object stand-in: one object, initialised on process attach, ended on detach.
#include "baseclasses/WinApp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Logs which entry points of the application object AfxDllProcessNotify reaches, and in what
// order. The first TestApp constructed becomes the object AfxGetApp returns, until it is
// destroyed. Process attach leads to InitInstance and process detach to ExitInstance; each
// override logs its name in calls and then runs the CWinApp version.
class TestApp : public CWinApp {
public:
    explicit TestApp(BOOL initResult = TRUE) : m_initResult(initResult) {}
    BOOL InitInstance() override
    {
        calls.push_back("InitInstance");
        // The base result is dropped, so the constructor's argument alone decides what attach
        // answers.
        CWinApp::InitInstance();
        return m_initResult;
    }
    int ExitInstance() override
    {
        calls.push_back("ExitInstance");
        return CWinApp::ExitInstance();
    }
    std::vector<std::string> calls;

private:
    BOOL m_initResult;
};

using Calls = std::vector<std::string>;

TEST(WinAppTest, ProcessNotificationsReachTheOneApplicationObject)
{
    EXPECT_EQ(nullptr, AfxGetApp());
    {
        // The inner scope destroys both objects, so that the checks after it run without one.
        TestApp app;
        TestApp second;  // does not replace the first
        EXPECT_EQ(&app, AfxGetApp());
        const HINSTANCE instance = GetModuleHandleA(nullptr);

        EXPECT_TRUE(AfxDllProcessNotify(instance, DLL_THREAD_ATTACH));
        EXPECT_TRUE(app.calls.empty());  // nothing before process attach
        EXPECT_TRUE(AfxDllProcessNotify(instance, DLL_PROCESS_ATTACH));
        EXPECT_EQ(instance, app.m_hInstance);
        EXPECT_TRUE(AfxDllProcessNotify(instance, DLL_THREAD_DETACH));
        EXPECT_TRUE(AfxDllProcessNotify(instance, DLL_PROCESS_DETACH));
        EXPECT_TRUE(AfxDllProcessNotify(instance, DLL_PROCESS_DETACH));  // ends once only
        EXPECT_EQ((Calls{"InitInstance", "ExitInstance"}), app.calls);
        EXPECT_TRUE(second.calls.empty());
        EXPECT_EQ(nullptr, app.m_pszAppName);
    }
    EXPECT_EQ(nullptr, AfxGetApp());
    // Without an application object the notifications are harmless.
    EXPECT_TRUE(AfxDllProcessNotify(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH));
    EXPECT_TRUE(AfxDllProcessNotify(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH));
}

TEST(WinAppTest, AttachAnswersWhatInitInstanceAnswered)
{
    TestApp app(FALSE);
    EXPECT_FALSE(AfxDllProcessNotify(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH));
    // A refused attach does not cancel the detach. Windows also sends a DLL the detach
    // notification after a failed attach, so ExitInstance still has to run.
    EXPECT_TRUE(AfxDllProcessNotify(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH));
    EXPECT_EQ((Calls{"InitInstance", "ExitInstance"}), app.calls);
}

}  // namespace
