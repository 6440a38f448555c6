#include "ai/kmeans/KMeansIoEncoderImpl.h"

#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

vector<shared_ptr<const DoubleTensor>>
KMeansIoEncoderImpl::postprocess(const vector<shared_ptr<const DoubleTensor>>& outputs) const
{
  const DoubleTensor& o = *outputs.at(0);
  int batch = o.getDimSize(2);
  auto r = make_shared<DoubleTensor>(o);
  r->argMinOverDim(1);
  r->reshape({1, batch}, false, false);
  return {r};
}

} // namespace ulvarix
