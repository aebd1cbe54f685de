% VANNOREL_CUES  Binaural cues of two channels, per sample.
%
%   [ild, itd, ic, power] = vannorel_cues(left, right, fs)
%   [ild, itd, ic, power] = vannorel_cues(left, right, fs, options)
%
%   The program vannorel's analysis, run in-process (a MEX function): ILD
%   (dB, positive when the left channel is louder), ITD (ms, positive when
%   the right channel lags), IC (coherence) and power, exponentially
%   smoothed, as single-precision columns of numel(left) - 2*maxitds values;
%   value k belongs to sample k + maxitds (time (k - 1 + maxitds) / fs s).
%   The same bits as the program gives on the same samples.
%
%   left, right  single or double vectors of equal length (doubles are
%                rounded to single, as the program's sample file holds them)
%   fs           sampling frequency in Hz, a positive whole number
%   options      struct, every field optional:
%                maxild or max_ild_db  ILD clip range in dB (default 40)
%                maxitds               largest lag in samples, or
%                max_itd_ms            largest ITD in ms (default 1)
%                a, a1, a2             smoothing constants of IC, ILD and
%                                      power, ITD, or
%                tau_ic_ms, tau_ild_ms, tau_itd_ms  time constants in ms
%                                      (default 10 each)
%
%   Example:
%     [x, fs] = audioread('scene.wav');
%     [ild, itd, ic] = vannorel_cues(x(:, 1), x(:, 2), fs, struct('max_itd_ms', 1));
%
%   See also VANNOREL_BANDS.
