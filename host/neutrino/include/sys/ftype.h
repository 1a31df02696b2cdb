// Host build of the Neutrino file types a resource manager registers a path
// as (resmgr_attach()). A C++ caller must pass one of these names: a plain
// int does not convert to the enum.
#ifndef NTO_HOST_SYS_FTYPE_H
#define NTO_HOST_SYS_FTYPE_H

enum _file_type {
    _FTYPE_ANY = 0,   // any kind of open; what a device normally takes
    _FTYPE_FILE = 1,
};

#endif
