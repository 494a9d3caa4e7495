/*
 * Gives none for whatever port is asked, without consulting the system.
 */
#include "platform/PortHolders.h"

std::optional<TPortHolders> PortHolders(uint16_t) {
  return std::nullopt;
}
