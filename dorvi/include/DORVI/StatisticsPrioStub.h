#pragma once

#include "DORVI/StatisticsService.h"

namespace DORVI {

// The stub of the statistics service, generated from StatisticsService.json: getSnapshot travels as a
// priority call, so reading the idle time does not reset it; heartbeat and getVersion are ordinary calls.
using StatisticsPrioStub = internals::StatisticsServiceStub;

}  // namespace DORVI
