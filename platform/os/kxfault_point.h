// Named fault points of test builds.
//
// KX_FAULT_POINT("name") marks a step of a program where a test may stop,
// kill or fail the run. In the installation (no KX_FAULT_POINTS) it is the
// constant 0 and names nothing. A test build defines KX_FAULT_POINTS; the
// point then asks the fault injector that a test preloads (testing/kxfault)
// and returns 0 to go on, or an errno value when the test made this point
// fail. Without the injector loaded the weak reference is null and the
// point returns 0.
#pragma once

#ifdef KX_FAULT_POINTS
extern "C" int kxfault_point(const char* name) __attribute__((weak));
#define KX_FAULT_POINT(name) (kxfault_point ? kxfault_point(name) : 0)
#else
#define KX_FAULT_POINT(name) 0
#endif
