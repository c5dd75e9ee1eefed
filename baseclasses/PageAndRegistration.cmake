# The property-page base class, self-registration and the application-object stand-in.
target_sources(kv_baseclasses PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PropertyPage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinApp.cpp)
