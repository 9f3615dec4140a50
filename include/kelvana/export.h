#pragma once
// Marks what the shared library exports. It is built with hidden visibility, so anything
// an application calls needs this mark; everything else stays inside the library.
#if defined(__GNUC__) || defined(__clang__)
#define KELVANA_API __attribute__((visibility("default")))
#else
#define KELVANA_API
#endif
