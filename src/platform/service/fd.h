// An owned file descriptor (internal to the service layer): the one of the file layer.
#pragma once

#include <unistd.h>  // callers close, read and write through Get()

#include "base/posix/file.h"

namespace zelk::svc {

using UniqueFd = posix::UniqueFd;

}  // namespace zelk::svc
