// Host build of the Neutrino I/O manager ids: the range a resource manager
// picks its own id from for the private messages (_IO_MSG) it speaks.
#ifndef NTO_HOST_SYS_IOMGR_H
#define NTO_HOST_SYS_IOMGR_H

// Private message managers take ids from here up.
#define _IOMGR_PRIVATE_BASE 0xF000
#define _IOMGR_PRIVATE_MAX  0xFFFF

#endif
