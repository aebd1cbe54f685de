"""The names of the four cue series, their units, and the run parameters
kept with them."""

#: The names of the four cue series, in the order of the cue file's blocks.
SERIES = ("ild", "itd", "ic", "power")
#: Units of the four series ("1": a ratio).
UNITS = {"ild": "dB", "itd": "ms", "ic": "1", "power": "squared sample units"}
#: The run parameters kept with the cues, as the program was given them.
PARAMETERS = ("fs", "maxild", "maxitds", "a", "a1", "a2")
#: Which of the run's values the entries are (see `Cues`).
PLACEMENT = ("offset", "hop")
