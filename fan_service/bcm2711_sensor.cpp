#include "bcm2711_sensor.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#ifdef __QNX__
#include <sys/mman.h>
#endif

// The calibration the Linux device tree gives this SoC: offset 410040 m°C,
// slope -487 m°C per count.
#define BCM2711_OFFSET_MC 410040L
#define BCM2711_SLOPE_MC 487L
#define BCM2711_VALID_BITS ((1u << 16) | (1u << 10))
#define BCM2711_RAW_MASK 0x3ffu

static volatile const uint32_t *g_temp_reg = NULL;

int bcm2711_temp_mc(uint32_t word, long *mc)
{
    if ((word & BCM2711_VALID_BITS) != BCM2711_VALID_BITS) return -1;
    *mc = BCM2711_OFFSET_MC - BCM2711_SLOPE_MC * (long)(word & BCM2711_RAW_MASK);
    return 0;
}

int bcm2711_open(char *why, unsigned why_size)
{
#ifdef __QNX__
    // One page holds the register; mapping it takes PROCMGR_AID_MEM_PHYS for
    // a process that is not root.
    void *page = mmap_device_memory(NULL, 0x1000, PROT_READ | PROT_NOCACHE, 0, BCM2711_AVS_MON_PHYS);
    if (page == MAP_FAILED) {
        int err = errno;
        snprintf(why, why_size, "mmap_device_memory of the BCM2711 temperature monitor at 0x%llx: %s",
                 BCM2711_AVS_MON_PHYS, strerror(err));
        errno = err;
        return -1;
    }
    g_temp_reg = (volatile const uint32_t *)((volatile const char *)page + BCM2711_AVS_MON_TEMP);
    return 0;
#else
    snprintf(why, why_size,
             "the bcm2711 sensor is the Pi 4's own, read on the target only; here give a file or a registered "
             "path (-s PATH), such as the stand-in's /dev/gpio/thermal");
    errno = ENOSYS;
    return -1;
#endif
}

uint32_t bcm2711_read(void)
{
    return g_temp_reg ? *g_temp_reg : 0u;
}
