import os
import sys

from hypothesis import HealthCheck, settings

# Make the helper modules of this directory (hostile.py) importable whatever
# import mode pytest runs in.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

# Property tests check results only, never speed: no deadline.
settings.register_profile("quarn", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "quarn"))
