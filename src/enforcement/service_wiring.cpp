#include "enforcement/service_wiring.h"

namespace brisvane {

ServiceParts service_parts() {
    // DNS enforcement, the stores, the sync worker, the control server and the warning launcher are each filled
    // in here as they join the executable; until then the loop runs without them.
    return ServiceParts{};
}

} // namespace brisvane
