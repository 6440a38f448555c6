"""A first look at ulvarix from Python."""
import _pyulvarix_cppwrappers as ulv

print(f"ulvarix {ulv.VERSION}")
