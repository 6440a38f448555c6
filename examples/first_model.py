"""A first model with ulvarix, as an installed package: compile, encrypt, predict, decrypt.

A logistic-regression model (five weights and a bias) is compiled by the profile optimiser for the real CKKS back
end at 128-bit security; the optimiser prices the candidates from the cost table installed with the module, so
this runs from any folder. The encrypted prediction is compared with the plain model's.
"""
import json
import os
import tempfile

import numpy as np

import _pyulvarix_cppwrappers as ulv

weights = {"coef_": [[0.5, -0.25, 0.75, -0.5, 0.1]], "intercept_": [0.2]}
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "weights.json")
    with open(path, "w") as f:
        json.dump(weights, f)
    plain = ulv.PlainModel.create(ulv.PlainModelHyperParams(), [path])

req = ulv.HeRunRequirements()
req.set_he_context_options(["SEAL_CKKS"])
req.set_security_level(128)
req.optimize_for_batch_size(16)
profile = ulv.HeModel.compile(plain, req)
if profile is None:
    raise SystemExit("no profile meets the run requirements: relax them (a smaller security level or batch size)")
print(f"profile: {profile.get_he_config_requirement().num_slots} slots, "
      f"{profile.get_he_config_requirement().security_level}-bit security")

he = ulv.HeModel.create_context(profile)
model = ulv.LogisticRegression(he)
model.encode_encrypt(plain, profile)
encoder = model.create_model_io_encoder()

x = np.random.default_rng(7).uniform(-1, 1, size=(16, 5))
data, res = ulv.EncryptedData(he), ulv.EncryptedData(he)
encoder.encode_encrypt(data, [x])
model.predict(res, data)
predicted = encoder.decrypt_decode_output(res).ravel()
expected = plain.predict([x])[0].ravel()
error = np.max(np.abs(predicted - expected))
print(f"{type(he).__name__}: 16 samples predicted encrypted, largest error against the plain model {error:.2e}")
assert error < 1e-3, error
