#pragma once
// Delivery of RTSTRUCT results to the outputs: everything the service start-up, the
// configuration supervisor, the discovery sync and the control interface use.

#include "dravlin/delivery/error.hpp"
#include "dravlin/delivery/manager.hpp"
#include "dravlin/delivery/naming.hpp"
#include "dravlin/delivery/outcome.hpp"
#include "dravlin/delivery/scu_route.hpp"
#include "dravlin/delivery/settings.hpp"
#include "dravlin/delivery/source_folder.hpp"
#include "dravlin/delivery/trigger.hpp"
