#pragma once
// Marks what the shared library exports. It is built with hidden visibility, so anything
// an application calls needs this mark; everything else stays inside the library.
// On Windows the kit's own code (KELVANA_BUILDING) exports the marked names from the DLL and an
// application imports them.
#if defined(_WIN32)
#if defined(KELVANA_BUILDING)
#define KELVANA_API __declspec(dllexport)
#else
#define KELVANA_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KELVANA_API __attribute__((visibility("default")))
#else
#define KELVANA_API
#endif
