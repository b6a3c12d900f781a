// TK_BYTE_ENUM(name) { ... }: a one-byte enumeration type, in C and C++ alike.
// C++ fixes the underlying type to uint8_t; C before C23 cannot, so there the type
// is uint8_t itself and the enumerators are the constants of an enumeration
// name##_Values. Either way a member of the type is one byte.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define TK_BYTE_ENUM(name) enum name : uint8_t
#else
#define TK_BYTE_ENUM(name) \
  typedef uint8_t name;    \
  enum name##_Values
#endif
