#pragma once
// Resource numbers of the property pages: dialog templates, title strings and control numbers.
// Included by the resource script and by the page code, so it holds plain #defines only.

// Dialogs.
#define IDD_PROP_CAMERA 146          // camera settings page, no controls
#define IDD_PROP_RESOLUTION_CHS 153  // resolution and format page, Simplified Chinese
#define IDD_PROP_RESOLUTION_ENG 154  // resolution and format page, English

// Page titles.
#define IDS_PROP_CAMERA_TITLE 123      // "Video Filter Page"
#define IDS_PROP_RESOLUTION_TITLE 125  // "Capture Filter Page"

// Controls of dialogs 153 and 154.
#define IDC_RESOLUTION_FIRST 1191  // preset buttons 1191..1210, one per preset
#define IDC_RESOLUTION_LAST 1210
#define IDC_MODE_PRESET 1072
#define IDC_MODE_CUSTOM 1073
#define IDC_FIELD_WIDTH 1057
#define IDC_FIELD_HEIGHT 1058
#define IDC_FIELD_HOFFSET 1077
#define IDC_FIELD_VOFFSET 1078
#define IDC_ACCESS_MODE 1130  // always hidden, never written
#define IDC_SET_ROI 1129
#define IDC_OUTPUT_SIZE 1131
#define IDC_FORMAT_RGB24 1092
#define IDC_FORMAT_GRAY8 1093
