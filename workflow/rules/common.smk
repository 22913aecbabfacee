# The configuration and the programs the rules run, included first by
# workflow/Snakefile: the days table, the results folder, the switches
# (maps, movie, flares, describe, auto_flag, retry_failed, threads) with their
# defaults, lumcon34 and its companions, lumqa and lummaps, and the helpers'
# command FLOW (python3 -m lumflow, the package in workflow/scripts).

if "days" not in config:
    raise ValueError("lumflow: no 'days' in the configuration: give --configfile "
                     "(config/config.yaml is an example)")

DAYS = lumflow.read_days(config["days"])
NAMES = [n for n, _ in DAYS]
RUN_OF = dict(DAYS)
RESULTS = str(config.get("results", "results")).rstrip("/") or "."
# Maps of the Sun for every part (lummaps), which need the runs made with --describe.
MAPS = bool(config.get("maps", False))
DESCRIBE = bool(config.get("describe", True)) or MAPS
# With maps, one movie of every map per day (default true).
MOVIE = MAPS and bool(config.get("movie", True))
THREADS = int(config.get("threads", 1))
# Pass --auto-flag when asked (default) and the program offers it.
AUTO_FLAG = bool(config.get("auto_flag", True))
RETRY = bool(config.get("retry_failed", True))
RETRY_FLAG = int(RETRY)
LUMCON34 = lumflow.which(str(config.get("lumcon34", "lumcon34")))
if LUMCON34 is None:
    raise ValueError(f"lumflow: program '{config.get('lumcon34', 'lumcon34')}' not found "
                     "(set 'lumcon34' in the configuration, or put it on PATH)")
if AUTO_FLAG and not lumflow.offers_option(LUMCON34, "--auto-flag"):
    AUTO_FLAG = False
LUMLOOK = lumflow.find_tool("lumlook", str(config.get("tools", "") or ""), LUMCON34) or ""

# The quality figure: a lumqa command when one exists (config 'lumqa', else
# python/lumqa of this repository, else lumqa on PATH); the rule is left out
# otherwise.
_qa = config.get("lumqa", "")
if not _qa:
    _repo_qa = os.path.join(workflow.basedir, "..", "python", "lumqa")
    _qa = os.path.abspath(_repo_qa) if os.path.isfile(_repo_qa) else (lumflow.which("lumqa") or "")
LUMQA = str(_qa)

PY = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
if LUMQA and os.path.isfile(LUMQA) and not os.access(LUMQA, os.X_OK):
    LUMQA = f"{PY} {shlex.quote(LUMQA)}"  # a Python script without its execute bit

# The maps command: config 'lummaps', else python/lummaps of this repository,
# else lummaps on PATH.
_lm = str(config.get("lummaps", "") or "")
if MAPS and not _lm:
    _repo_lm = os.path.abspath(os.path.join(workflow.basedir, "..", "python", "lummaps"))
    _lm = f"{PY} {shlex.quote(_repo_lm)}" if os.path.isfile(_repo_lm) else (lumflow.which("lummaps") or "")
LUMMAPS = _lm
MAPS_OPTIONS = str(config.get("maps_options", "") or "")
# Flares of every day (lumflares; workflow/rules/flares.smk). Default off.
FLARES = bool(config.get("flares", False))

# The helpers: python3 -m lumflow COMMAND (the package in workflow/scripts).
SCRIPTS = os.path.join(workflow.basedir, "scripts")
FLOW = f"PYTHONPATH={shlex.quote(SCRIPTS)} {shlex.quote(PY)} -m lumflow"
