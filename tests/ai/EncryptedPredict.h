/*
 * Takes plain samples through a whole encrypted prediction and back, with one encoder serving both
 * ends so that input and output follow the same layout.
 */
#ifndef TESTS_AI_ENCRYPTEDPREDICT_H_
#define TESTS_AI_ENCRYPTEDPREDICT_H_

#include <memory>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"

namespace ulvarix {

/// Encrypts the samples by the encoder, predicts batch by batch and decodes.
inline std::shared_ptr<const DoubleTensor> predictByBatches(const HeContext& he, const HeModel& model,
                                                            const ModelIoEncoder& encoder,
                                                            std::shared_ptr<const DoubleTensor> x)
{
  EncryptedData in(he);
  encoder.encodeEncrypt(in, {x});
  EncryptedData out(he);
  // Results are appended in input order, which keeps the decoded outputs lined up with the samples
  // in x.
  for (size_t i = 0; i < in.getNumBatches(); ++i) {
    EncryptedBatch batch(he);
    batch.addItems(model.predictImpl(in.getBatch(i).getItems()));
    out.addBatch(batch);
  }
  return encoder.decryptDecodeOutput(out);
}

} // namespace ulvarix

#endif
