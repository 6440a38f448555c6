#ifndef SRC_AI_HDF5GROUPTREECHECK_H_
#define SRC_AI_HDF5GROUPTREECHECK_H_

#include <string>

namespace ulvarix {

/// libhdf5 1.10 trusts addresses and sizes of a file's group tree: a local heap claiming more than the
/// file holds makes it ask malloc for up to exabytes, and an undefined heap address makes it copy from a
/// null pointer. This walks the groups of the original file format (the one Keras weight files use) from
/// the superblock before libhdf5 reads the file: every object header, symbol table, B-tree node, symbol
/// node and local heap they name must lie inside the file, else std::runtime_error. Structures it does
/// not know (later superblock and object header versions, unusual address sizes) are left to libhdf5,
/// which also refuses a file shorter than the end its superblock names.
void checkHdf5GroupTree(const std::string& path);

} // namespace ulvarix

#endif /* SRC_AI_HDF5GROUPTREECHECK_H_ */
