#include "acquisition/collector.h"

void collectAllSensors() {}
