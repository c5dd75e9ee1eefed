/*
 * Translates between a camera slot's number, its COM class id and its display name. Two constant
 * tables share one index, so entry n of the id table and entry n of the name table describe the
 * same slot. Going from a slot to its id or name is a plain array read; going from an id back to a
 * slot is a search through the same id table, so both directions agree. Nothing here changes at
 * run time, so calls need no lock and no set order.
 */
#include "camera/SlotCatalogue.h"

#include <string.h>

namespace kvcam {
namespace {

// {F53B54C0-31C6-4147-B369-3415979A8Exx} (USB 2.0) and {...-3415979A8Fxx} (GigE), xx = number - 1.
#define KV_SLOT_CLSID(family, last) \
    {0xF53B54C0, 0x31C6, 0x4147, {0xB3, 0x69, 0x34, 0x15, 0x97, 0x9A, family, last}}

// The position is the slot number, and the last byte restarts at 0x00 with the second family. Slot
// 23 is {0x8E, 0x17}, USB camera #24; slot 24 is {0x8F, 0x00}, GigE camera #1. Moving a row gives
// its class id another slot and another name.
const CLSID kSlotClsids[kSlotCount] = {
    KV_SLOT_CLSID(0x8E, 0x00),
    KV_SLOT_CLSID(0x8E, 0x01),
    KV_SLOT_CLSID(0x8E, 0x02),
    KV_SLOT_CLSID(0x8E, 0x03),
    KV_SLOT_CLSID(0x8E, 0x04),
    KV_SLOT_CLSID(0x8E, 0x05),
    KV_SLOT_CLSID(0x8E, 0x06),
    KV_SLOT_CLSID(0x8E, 0x07),
    KV_SLOT_CLSID(0x8E, 0x08),
    KV_SLOT_CLSID(0x8E, 0x09),
    KV_SLOT_CLSID(0x8E, 0x0A),
    KV_SLOT_CLSID(0x8E, 0x0B),
    KV_SLOT_CLSID(0x8E, 0x0C),
    KV_SLOT_CLSID(0x8E, 0x0D),
    KV_SLOT_CLSID(0x8E, 0x0E),
    KV_SLOT_CLSID(0x8E, 0x0F),
    KV_SLOT_CLSID(0x8E, 0x10),
    KV_SLOT_CLSID(0x8E, 0x11),
    KV_SLOT_CLSID(0x8E, 0x12),
    KV_SLOT_CLSID(0x8E, 0x13),
    KV_SLOT_CLSID(0x8E, 0x14),
    KV_SLOT_CLSID(0x8E, 0x15),
    KV_SLOT_CLSID(0x8E, 0x16),
    KV_SLOT_CLSID(0x8E, 0x17),
    KV_SLOT_CLSID(0x8F, 0x00),
    KV_SLOT_CLSID(0x8F, 0x01),
    KV_SLOT_CLSID(0x8F, 0x02),
    KV_SLOT_CLSID(0x8F, 0x03),
    KV_SLOT_CLSID(0x8F, 0x04),
    KV_SLOT_CLSID(0x8F, 0x05),
    KV_SLOT_CLSID(0x8F, 0x06),
    KV_SLOT_CLSID(0x8F, 0x07),
    KV_SLOT_CLSID(0x8F, 0x08),
    KV_SLOT_CLSID(0x8F, 0x09),
    KV_SLOT_CLSID(0x8F, 0x0A),
    KV_SLOT_CLSID(0x8F, 0x0B),
    KV_SLOT_CLSID(0x8F, 0x0C),
    KV_SLOT_CLSID(0x8F, 0x0D),
    KV_SLOT_CLSID(0x8F, 0x0E),
    KV_SLOT_CLSID(0x8F, 0x0F),
    KV_SLOT_CLSID(0x8F, 0x10),
    KV_SLOT_CLSID(0x8F, 0x11),
    KV_SLOT_CLSID(0x8F, 0x12),
    KV_SLOT_CLSID(0x8F, 0x13),
    KV_SLOT_CLSID(0x8F, 0x14),
    KV_SLOT_CLSID(0x8F, 0x15),
    KV_SLOT_CLSID(0x8F, 0x16),
    KV_SLOT_CLSID(0x8F, 0x17),
};

// Must stay in step with kSlotClsids row by row: slot 30 is the seventh GigE row in both, ending
// in 0x06 there and in #7 here.
const wchar_t* const kSlotNames[kSlotCount] = {
    L"Korvanta USB2.0 CAMERA #1",
    L"Korvanta USB2.0 CAMERA #2",
    L"Korvanta USB2.0 CAMERA #3",
    L"Korvanta USB2.0 CAMERA #4",
    L"Korvanta USB2.0 CAMERA #5",
    L"Korvanta USB2.0 CAMERA #6",
    L"Korvanta USB2.0 CAMERA #7",
    L"Korvanta USB2.0 CAMERA #8",
    L"Korvanta USB2.0 CAMERA #9",
    L"Korvanta USB2.0 CAMERA #10",
    L"Korvanta USB2.0 CAMERA #11",
    L"Korvanta USB2.0 CAMERA #12",
    L"Korvanta USB2.0 CAMERA #13",
    L"Korvanta USB2.0 CAMERA #14",
    L"Korvanta USB2.0 CAMERA #15",
    L"Korvanta USB2.0 CAMERA #16",
    L"Korvanta USB2.0 CAMERA #17",
    L"Korvanta USB2.0 CAMERA #18",
    L"Korvanta USB2.0 CAMERA #19",
    L"Korvanta USB2.0 CAMERA #20",
    L"Korvanta USB2.0 CAMERA #21",
    L"Korvanta USB2.0 CAMERA #22",
    L"Korvanta USB2.0 CAMERA #23",
    L"Korvanta USB2.0 CAMERA #24",
    L"Korvanta GIGE CAMERA #1",
    L"Korvanta GIGE CAMERA #2",
    L"Korvanta GIGE CAMERA #3",
    L"Korvanta GIGE CAMERA #4",
    L"Korvanta GIGE CAMERA #5",
    L"Korvanta GIGE CAMERA #6",
    L"Korvanta GIGE CAMERA #7",
    L"Korvanta GIGE CAMERA #8",
    L"Korvanta GIGE CAMERA #9",
    L"Korvanta GIGE CAMERA #10",
    L"Korvanta GIGE CAMERA #11",
    L"Korvanta GIGE CAMERA #12",
    L"Korvanta GIGE CAMERA #13",
    L"Korvanta GIGE CAMERA #14",
    L"Korvanta GIGE CAMERA #15",
    L"Korvanta GIGE CAMERA #16",
    L"Korvanta GIGE CAMERA #17",
    L"Korvanta GIGE CAMERA #18",
    L"Korvanta GIGE CAMERA #19",
    L"Korvanta GIGE CAMERA #20",
    L"Korvanta GIGE CAMERA #21",
    L"Korvanta GIGE CAMERA #22",
    L"Korvanta GIGE CAMERA #23",
    L"Korvanta GIGE CAMERA #24",
};

#undef KV_SLOT_CLSID

}  // namespace

const CLSID& SlotClsid(SlotIndex slot)
{
    // No range check: the slot must be 0..47, so a kNoSlot from FindSlot has to be caught before
    // this call. The reference points into the static table and stays valid while the module is
    // loaded.
    return kSlotClsids[slot];
}

const wchar_t* SlotFriendlyName(SlotIndex slot)
{
    // Same precondition as SlotClsid. The text is a literal, which the caller must neither free
    // nor change.
    return kSlotNames[slot];
}

SlotIndex FindSlot(const CLSID& clsid)
{
    for (SlotIndex i = 0; i < kSlotCount; ++i) {
        // A bytewise compare is exact because a CLSID is 16 bytes with no padding between its
        // fields.
        if (memcmp(&kSlotClsids[i], &clsid, sizeof(CLSID)) == 0)
            return i;
    }
    return kNoSlot;
}

}  // namespace kvcam
