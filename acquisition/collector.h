// The collection cycle: polls every sensor of every gateway once per period.
#pragma once

// Runs forever in its own thread.
void collectAllSensors();
