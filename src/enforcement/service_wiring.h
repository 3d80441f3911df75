#pragma once

#include "enforcement/service_parts.h"

namespace brisvane {

// The pieces around the loop that this executable has; slots of pieces it lacks stay empty.
ServiceParts service_parts();

} // namespace brisvane
