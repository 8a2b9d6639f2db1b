// How many processors the process may run on: those its affinity mask allows,
// fewer when a cgroup v2 cpu.max quota on its group (or a group above) grants
// less than that many processors' worth of time.
#pragma once

// At least 1.
unsigned usable_processor_count();
