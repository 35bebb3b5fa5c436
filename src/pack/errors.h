// The packer's errors are those of the launcher images it reads and
// writes: one family, caught alike.
#ifndef VORLAN_SRC_PACK_ERRORS_H_
#define VORLAN_SRC_PACK_ERRORS_H_

#include "image/errors.h"

#endif  // VORLAN_SRC_PACK_ERRORS_H_
