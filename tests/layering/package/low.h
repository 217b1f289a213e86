#pragma once
// A package's header for the include check: one include of a package below, one of a package above,
// one generated header that belongs to no package.
#include <string>

#include "build_revision.h"
#include "common/log/log.h"
#include "ostrel/manager/manager_status.h"
