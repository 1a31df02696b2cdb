// The Raspberry Pi 4's on-chip temperature monitor (the BCM2711's AVS
// monitor block): the conversion of its register word, and on the target the
// read of that register.
#ifndef VELTOR_BCM2711_SENSOR_H
#define VELTOR_BCM2711_SENSOR_H

#include <stdint.h>

// The block as the ARM cores see it (0x7d5d2000 on the VideoCore bus, in the
// SoC's low-peripheral mapping) and the temperature register in it.
#define BCM2711_AVS_MON_PHYS 0xfd5d2000ULL
#define BCM2711_AVS_MON_TEMP 0x200u

// A word of the temperature register as millidegrees Celsius: 0 with *mc
// set, -1 when the word holds no valid reading (bits 16 and 10 must both be
// set). The raw value is bits 9:0; a larger one is a colder die.
int bcm2711_temp_mc(uint32_t word, long *mc);

// Map the register (read-only, uncached). 0, or -1 with errno and the reason
// in why; on any other system than QNX it always fails (ENOSYS).
int bcm2711_open(char *why, unsigned why_size);
// The register's word now (after bcm2711_open succeeded).
uint32_t bcm2711_read(void);

#endif
