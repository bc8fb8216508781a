// The storage-fee rule for devices ready but not collected, and the notice that states it.
#pragma once
#include "app/store/settings.h"

#include <string>

namespace zv::orders {

// The notice text for the settings; empty when the fee is switched off.
std::string storage_notice(const store::Settings& settings);

}  // namespace zv::orders
