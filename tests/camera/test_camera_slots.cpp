// The slot table: shared devices, claim counts, one CameraUnInit on the last release, failed
// opens tried again, and claims from several threads at once.
#include "CameraTestSim.h"

#include "camera/CameraDevice.h"
#include "camera/CameraSlots.h"
#include "camera/SlotCatalogue.h"
#include "sdk/CameraSdkApi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kvtest;
using camtest::SimTest;
using kvcam::AcquireCameraDevice;
using kvcam::CameraSlotRefCount;
using kvcam::CCameraDevice;
using kvcam::ReleaseCameraDevice;

// The count belongs to the slot, not to the caller: two claims return one pointer and bring it to
// 2, the first release leaves 1 with the camera still open, and only the step to 0 closes it.
TEST_F(SimTest, ClaimsOfOneSlotShareOneDevice)
{
    CameraSetup setup;
    setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");

    CCameraDevice* first = AcquireCameraDevice(kvcam::SlotClsid(0));
    ASSERT_NE(first, nullptr);
    CCameraDevice* second = AcquireCameraDevice(kvcam::SlotClsid(0));
    EXPECT_EQ(second, first);
    EXPECT_EQ(CameraSlotRefCount(0), 2);
    EXPECT_EQ(Calls("CameraInit"), 1);
    // Read while a claim is held, because the per-handle check at the end comes after the last
    // release, when the device may no longer be asked.
    const int handle = first->Handle();

    ReleaseCameraDevice(first);
    EXPECT_EQ(CameraSlotRefCount(0), 1);
    EXPECT_EQ(Calls("CameraUnInit"), 0);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1);

    ReleaseCameraDevice(second);
    EXPECT_EQ(CameraSlotRefCount(0), 0);
    EXPECT_EQ(Calls("CameraUnInit"), 1);
    // The total of 1 alone would not say which camera was closed; this ties that one call to the
    // handle the claims shared.
    EXPECT_EQ(m_sim.KvSimCountCalls(handle, "CameraUnInit"), 1);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
}

TEST_F(SimTest, AClaimAfterTheLastReleaseOpensAFreshDevice)
{
    CameraSetup setup;
    setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");
    CCameraDevice* device = AcquireCameraDevice(kvcam::SlotClsid(0));
    ASSERT_NE(device, nullptr);
    // Taken before any change, as the reference for what a newly opened device reports.
    const ResolutionRecord current = device->CurrentResolution();
    // What the pin and the property interfaces change on a live device.
    ResolutionRecord first = {};
    first.index = 0;
    ASSERT_EQ(device->SetResolution(first), S_OK);
    const ResolutionRecord chosen = device->CurrentResolution();
    // If index 0 were already the current resolution, the comparison after reopening would pass
    // without proving anything.
    ASSERT_NE(memcmp(&chosen, &current, sizeof current), 0);
    device->m_hue = 9;
    device->m_whiteBalance = 1;
    device->SetFixedInterval(333333);
    device->SelectOutputFormat(true);
    ReleaseCameraDevice(device);

    device = AcquireCameraDevice(kvcam::SlotClsid(0));
    ASSERT_NE(device, nullptr);
    // One open per device lifetime: the second claim follows a count of 0, so it opens the camera
    // again instead of finding the old device.
    EXPECT_EQ(Calls("CameraInit"), 2);
    const ResolutionRecord again = device->CurrentResolution();
    EXPECT_EQ(memcmp(&again, &current, sizeof current), 0);
    EXPECT_EQ(device->m_hue, 0);
    // Neither the 1 written above nor zero: a fresh device starts with this value.
    EXPECT_EQ(device->m_whiteBalance, 0x7FFFFFFF);
    EXPECT_EQ(device->FixedInterval(), 0);
    EXPECT_EQ(device->CameraRate().serial, 0u);
    EXPECT_FALSE(device->IsMono());
    ReleaseCameraDevice(device);
    EXPECT_EQ(Calls("CameraUnInit"), 2);
}

TEST_F(SimTest, DifferentSlotsGetDifferentDevices)
{
    CameraSetup setup;
    setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");
    setup.BindSlot(kvcam::SlotClsid(24), "SIM00002", "NET-1000M");
    CCameraDevice* usb = AcquireCameraDevice(kvcam::SlotClsid(0));
    CCameraDevice* gige = AcquireCameraDevice(kvcam::SlotClsid(24));
    ASSERT_NE(usb, nullptr);
    ASSERT_NE(gige, nullptr);
    EXPECT_NE(usb, gige);
    EXPECT_NE(usb->Handle(), gige->Handle());
    EXPECT_EQ(CameraSlotRefCount(0), 1);
    EXPECT_EQ(CameraSlotRefCount(24), 1);
    EXPECT_EQ(Calls("CameraInit"), 2);
    ReleaseCameraDevice(usb);
    // Asked by handle, since the total is already 1 from the other slot's release.
    EXPECT_EQ(m_sim.KvSimCountCalls(gige->Handle(), "CameraUnInit"), 0);
    ReleaseCameraDevice(gige);
    EXPECT_EQ(Calls("CameraUnInit"), 2);
}

TEST_F(SimTest, AFailedOpenIsNotRememberedAndIsTriedAgain)
{
    CameraSetup setup;
    {
        // Unbound slot: every claim opens anew, message included.
        MessageBoxCatcher boxes;
        EXPECT_EQ(AcquireCameraDevice(kvcam::SlotClsid(0)), nullptr);
        EXPECT_EQ(AcquireCameraDevice(kvcam::SlotClsid(0)), nullptr);
        EXPECT_EQ(boxes.Count(), 2u);
        EXPECT_EQ(CameraSlotRefCount(0), 0);
    }
    setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");
    // The fault is used up by one call, so the next claim reaches a working camera.
    m_sim.KvSimInjectFault("CameraInit", 0, KvSimStatusBusy, 1);
    EXPECT_EQ(AcquireCameraDevice(kvcam::SlotClsid(0)), nullptr);
    CCameraDevice* device = AcquireCameraDevice(kvcam::SlotClsid(0));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(CameraSlotRefCount(0), 1);
    // The refused call and the successful one. The two unbound claims above add nothing, as they
    // fail before CameraInit.
    EXPECT_EQ(Calls("CameraInit"), 2);
    ReleaseCameraDevice(device);
}

TEST_F(SimTest, ForeignClsidsAndPointersChangeNothing)
{
    CameraSetup setup;
    setup.BindSlot(kvcam::SlotClsid(23), "SIM00001");
    CLSID notASlot = kvcam::SlotClsid(23);
    // 0x18 is 24, yet slot 23's CLSID with this last byte is not that of slot 24, so a match has
    // to cover the whole CLSID.
    notASlot.Data4[7] = 0x18;
    MessageBoxCatcher boxes;
    EXPECT_EQ(AcquireCameraDevice(notASlot), nullptr);
    EXPECT_EQ(AcquireCameraDevice(GUID_NULL), nullptr);
    // An unbound slot shows a message on every claim; a CLSID that is no slot at all fails
    // silently.
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(Calls("CameraSdkInit"), 0);  // not even the SDK was touched

    CCameraDevice* device = AcquireCameraDevice(kvcam::SlotClsid(23));
    ASSERT_NE(device, nullptr);
    // A device the table never handed out. Releasing it must not lower the count of slot 23, which
    // is held at this point.
    CCameraDevice stranger;
    ReleaseCameraDevice(&stranger);
    ReleaseCameraDevice(nullptr);
    EXPECT_EQ(CameraSlotRefCount(23), 1);
    EXPECT_EQ(Calls("CameraUnInit"), 0);
    // Indices outside the table read as 0, like a slot without claims.
    EXPECT_EQ(CameraSlotRefCount(-1), 0);
    EXPECT_EQ(CameraSlotRefCount(48), 0);
    ReleaseCameraDevice(device);
    EXPECT_EQ(CameraSlotRefCount(23), 0);
}

TEST_F(SimTest, ConcurrentClaimsAndReleases)
{
    CameraSetup setup;
    const kvcam::SlotIndex slots[] = {0, 24};
    setup.BindSlot(kvcam::SlotClsid(0), "SIM00001");
    setup.BindSlot(kvcam::SlotClsid(24), "SIM00002", "NET-1000M");

    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::atomic<int> shared{0};  // claims that found the other claims' device
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing it; the rest is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Even threads start on slot 0 and odd ones on slot 24, then each alternates, so
                // both slots keep going through first claims and last releases.
                const kvcam::SlotIndex slot = slots[(t + round) % 2];
                CCameraDevice* a = AcquireCameraDevice(kvcam::SlotClsid(slot));
                CCameraDevice* b = AcquireCameraDevice(kvcam::SlotClsid(slot));
                // This thread holds two claims here, so other threads can only raise the count
                // above 2, never bring it below.
                if (!a || a != b || a->Handle() == 0 || CameraSlotRefCount(slot) < 2 ||
                    !(a->Clsid() == kvcam::SlotClsid(slot)))
                    ++failures;
                if (CameraSlotRefCount(slot) > 2)
                    ++shared;
                // Yields with both claims still held, giving other threads a chance to join the
                // same device.
                if (round % 3 == 0)
                    std::this_thread::yield();
                ReleaseCameraDevice(b);
                ReleaseCameraDevice(a);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    for (kvcam::SlotIndex slot : slots)
        EXPECT_EQ(CameraSlotRefCount(slot), 0);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 0);
    // Every open was closed exactly once, and no CameraInit found its camera already open.
    EXPECT_EQ(Calls("CameraInit"), Calls("CameraUnInit"));
    // Each slot is opened at least once. How often beyond that depends on scheduling, up to one
    // open per round, 8 * 150 = 1200.
    EXPECT_GE(Calls("CameraInit"), 2);
    // Recorded and not checked, because a run in which the threads never overlap is also correct.
    RecordProperty("shared_claims", shared.load());
}
