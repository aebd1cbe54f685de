% The MEX functions against the program's cue files and the package's band
% maps written by check_mex.py (run from its scratch folder, with fs, n,
% delay and check_bands set).
1;  % a script, not a function file
function same = same_bits(got, expected)
  same = isequal(size(got), size(expected)) && ...
         isequal(typecast(single(got(:)), 'uint32'), typecast(single(expected(:)), 'uint32'));
end
function check(ok, what)
  if !ok
    error('check_mex: %s', what);
  end
end

f = fopen('samples.f32'); samples = fread(f, Inf, 'single=>single'); fclose(f);
left = samples(1:n); right = samples(n + 1:end);

% Given the program's own parameters: the program's cue file, bit for bit,
% for single and double input and for rows.
f = fopen('raw.cue'); expected = reshape(fread(f, Inf, 'single=>single'), [], 4); fclose(f);
raw = struct('maxild', 30, 'maxitds', 12, 'a', 0.01, 'a1', 0.02, 'a2', 0.005);
[ild, itd, ic, power] = vannorel_cues(left, right, fs, raw);
check(same_bits([ild, itd, ic, power], expected), 'cues differ from the program''s');
[ild2, itd2] = vannorel_cues(double(left'), double(right'), fs, raw);
check(same_bits([ild2, itd2], expected(:, 1:2)), 'double rows give other cues');
check(isa(itd, 'single') && columns(itd) == 1 && rows(itd) == n - 24, 'not a single column');
% The known delay: 5 samples at 16 kHz, right lagging.
check(median(itd(2000:end)) == single(delay / fs * 1000), 'the delay is not found');

if check_bands
  % The package's defaults in ms and dB (the timed cue file ran with them).
  f = fopen('timed.cue'); timed = reshape(fread(f, Inf, 'single=>single'), [], 4); fclose(f);
  [ild, itd, ic, power] = vannorel_cues(left, right, fs);
  check(same_bits([ild, itd, ic, power], timed), 'default options differ from the package''s');
  [ild, itd, ic, power] = vannorel_cues(left, right, fs, struct('tau_ic_ms', 10, ...
      'tau_ild_ms', 10, 'tau_itd_ms', 10, 'max_itd_ms', 1, 'max_ild_db', 40));
  check(same_bits([ild, itd, ic, power], timed), 'options in ms differ from the package''s');

  cases = {'default', struct(); ...
           'envelope', struct('high_hz', 4000, 'envelope', 'above', 'envelope_above_hz', 1000, ...
                              'tau_cycles', 20, 'hop_ms', 0, 'max_itd_ms', 0.5, ...
                              'max_ild_db', 25, 'jobs', 1)};
  for c = 1:rows(cases)
    name = cases{c, 1};
    shape = load(['shape_' name '.txt']);
    f = fopen(['bands_' name '.f32']); values = fread(f, Inf, 'single=>single'); fclose(f);
    f = fopen(['axes_' name '.f64']); axes = fread(f, Inf, 'double'); fclose(f);
    values = reshape(values, shape(2), shape(1), 4);  % [time, band, series]
    for jobs = [1, 3]
      options = cases{c, 2}; options.jobs = jobs;
      m = vannorel_bands(left, right, fs, options);
      series = {m.ild, m.itd, m.ic, m.power};
      for s = 1:4
        check(same_bits(series{s}', values(:, :, s)), ...
              sprintf('%s maps differ from the package''s (series %d, %d jobs)', name, s, jobs));
      end
      check(isequal([m.cf; m.time], axes), [name ' centre frequencies or times differ']);
    end
    check(strcmp(m.unit_itd, 'ms') && strcmp(m.unit_time, 's') && m.fs == fs, 'units');
  end
  % every band finds the delay
  m = vannorel_bands(left, right, fs, struct('high_hz', 4000));
  check(all(median(m.itd(:, 20:end), 2) == single(delay / fs * 1000)), 'a band misses the delay');
end

% Every refused call: one error naming what is wrong.
x = left; y = right;
refused = {
  @() vannorel_cues(x, y), 'usage:';
  @() vannorel_cues(x, y(1:end-1), fs), 'same number of samples';
  @() vannorel_cues(x, y, 0), 'positive whole number';
  @() vannorel_cues(x, y, 44100.5), 'positive whole number';
  @() vannorel_cues(x, y, [fs fs]), 'real scalar';
  @() vannorel_cues(int16(x), y, fs), 'left must be a real single or double vector';
  @() vannorel_cues(x, complex(y), fs), 'right must be a real single or double vector';
  @() vannorel_cues([x x], [y y], fs), 'left must be a real single or double vector';
  @() vannorel_cues(x, y, fs, 3), 'options must be a scalar struct';
  @() vannorel_cues(x, y, fs, struct('tau_ms', 1)), 'unknown option ''tau_ms''';
  @() vannorel_cues(x, y, fs, struct('a', 0.1, 'tau_ic_ms', 1)), 'give a or tau_ic_ms, not both';
  @() vannorel_cues(x, y, fs, struct('maxitds', 2.5)), 'maxitds must be a whole number';
  @() vannorel_cues(x, y, fs, struct('tau_ild_ms', -1)), 'time constants must be 0 ms or more';
  @() vannorel_cues(x, y, fs, struct('max_ild_db', NaN)), 'max_ild_db must be a finite real';
  @() vannorel_cues(x(1:10), y(1:10), fs), 'fewer than the 32';
  @() vannorel_bands(x, y, fs, struct('envelope', 'some')), 'envelope must be ''none''';
  @() vannorel_bands(x, y, fs, struct('envelope', 3)), 'envelope must be text';
  @() vannorel_bands(x, y, fs, struct('high_hz', 9000)), 'below half the sampling frequency';
  @() vannorel_bands(x, y, fs, struct('low_hz', 0)), 'no bands';
  @() vannorel_bands(x, y, fs, struct('tau_cycles', 5, 'tau_ic_ms', 2)), 'give tau_cycles or';
  @() vannorel_bands(x, y, fs, struct('tau_cycles', 0)), 'tau_cycles must be more than 0';
  @() vannorel_bands(x, y, fs, struct('jobs', 0)), 'jobs must be a whole number';
  @() vannorel_bands(x, y, fs, struct('hop_ms', -1)), 'hop_ms must be 0';
  @() vannorel_bands([x(1:5); NaN; x(7:end)], y, fs), 'non-finite sample (NaN or infinity) at sample 6';
  @() vannorel_bands(x(1:10), y(1:10), fs), 'fewer than the 32';
};
for r = 1:rows(refused)
  try
    refused{r, 1}();
    error('check_mex: call %d was not refused', r);
  catch failure
    if isempty(strfind(failure.message, refused{r, 2})) || ...
       isempty(regexp(failure.identifier, '^vannorel:', 'once'))
      error('check_mex: call %d: "%s" (%s), wanted "%s"', r, failure.message, ...
            failure.identifier, refused{r, 2});
    end
  end
end
% The help text beside each function.
for name = {'vannorel_cues', 'vannorel_bands'}
  text = evalc(['help ' name{1}]);
  check(!isempty(strfind(text, upper(name{1}))) && !isempty(strfind(text, 'options')), ...
        ['no help for ' name{1}]);
end
printf('check_mex: the MEX functions give the program''s cues and the package''s maps\n');
