% VANNOREL_BANDS  Per-band binaural cue maps of two channels.
%
%   maps = vannorel_bands(left, right, fs)
%   maps = vannorel_bands(left, right, fs, options)
%
%   A gammatone filterbank on the ERB-number scale; every band analysed by
%   the program vannorel's analysis on its band signal, the bands in
%   parallel threads (a MEX function). The same maps as the Python
%   package's analyze_bands. maps is a struct:
%     cf                 centre frequencies in Hz (column)
%     time               time of each value in s (column)
%     ild, itd, ic, power  single, bands x times; value (b, j) at time(j)
%     fs, hop, maxitds   sampling frequency, hop and lag range in samples
%     unit_ild, unit_itd, unit_ic, unit_power, unit_time   the units
%
%   options  struct, every field optional (defaults in brackets):
%     low_hz [80], high_hz [8000], bands_per_erb [1]
%     envelope ['none'], 'all' or 'above': bands from envelope_above_hz
%       [1500] up take their cues from the envelope, low-passed at
%       envelope_cutoff_hz [1000]
%     hop_ms [10]: one value per hop in the maps, 0 for every value
%     tau_cycles: all three time constants that many periods of each
%       band's centre frequency (instead of tau_*_ms)
%     jobs: threads [the CPUs this process may use]; any number gives the
%       same bits
%     and the options of vannorel_cues (max_ild_db, max_itd_ms, tau_*_ms,
%     or maxild, maxitds, a, a1, a2)
%
%   Example:
%     maps = vannorel_bands(x(:, 1), x(:, 2), fs, struct('high_hz', 4000));
%     imagesc(maps.time, maps.cf, maps.itd); axis xy; colorbar
%
%   See also VANNOREL_CUES.
