"""Files: the program's raw sample and cue files (`read_samples`,
`write_samples`, `read_cues`, `write_cues`, the `Cues` series), recordings
in any format libsndfile reads (`read_recording`, `write_recording`), cue
archives as .npz, HDF5 or netCDF (`load_cues`, `save_cues`, `save_hdf5_cues`,
`load_hdf5_cues`), labelled arrays (`Cues.to_xarray`).

The private modules replace a user's outputs safely (a hidden file beside
the target, renamed over it only when complete) and check recordings
before they are analysed."""

from .audio import read_recording, write_recording
from .cue_outputs import load_cues, load_hdf5_cues, save_cues, save_hdf5_cues
from .formats import Cues, read_cues, read_samples, write_cues, write_samples

__all__ = ["Cues", "load_cues", "load_hdf5_cues", "read_cues", "read_recording", "read_samples",
           "save_cues", "save_hdf5_cues", "write_cues", "write_recording", "write_samples"]
