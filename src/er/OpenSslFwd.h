#ifndef SRC_ER_OPENSSLFWD_H_
#define SRC_ER_OPENSSLFWD_H_

// The OpenSSL types the record-linkage headers name, without pulling in <openssl/ec.h>.
#include <openssl/types.h>

typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

#endif /* SRC_ER_OPENSSLFWD_H_ */
