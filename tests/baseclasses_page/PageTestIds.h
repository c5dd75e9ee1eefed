// Resource numbers of the test page; plain #defines, shared by the resource script and the code.
#pragma once

#define IDD_TEST_PAGE 300
#define IDS_TEST_PAGE_TITLE 301
#define IDC_TEST_EDIT 302
#define IDD_MISSING_PAGE 399  // no such template
