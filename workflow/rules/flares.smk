# Flares of every day (only with flares: true; docs/guide.md, "Flares"), included
# by the Snakefile:
#   RESULTS/NAME/day/             a run folder of the whole day (the first part's
#                                 run file, links to the day's inputs): its
#                                 lightcurve.fits/.ecsv and flares/ (lumflares)
#   RESULTS/NAME/flares.json      the record: status, number of flares, the list and
#                                 the day's picture; lumflares.log beside it
#   RESULTS/flares.ecsv           one table of the flares of every day (column day)

# The flares command: config 'lumflares', else python/lumflares of this
# repository, else lumflares on PATH; it finds lumcurve beside lumlook.
_lf = str(config.get("lumflares", "") or "")
if not _lf:
    _repo_lf = os.path.abspath(os.path.join(workflow.basedir, "..", "python", "lumflares"))
    _lf = f"{PY} {shlex.quote(_repo_lf)}" if os.path.isfile(_repo_lf) else (lumflow.which("lumflares") or "")
LUMFLARES = _lf
FLARES_OPTIONS = str(config.get("flares_options", "") or "")
_curve = lumflow.find_tool("lumcurve", str(config.get("tools", "") or ""), LUMCON34) or ""
FLARES_ENV = f"LUMCON34_BIN={shlex.quote(LUMCON34)} LUM_TOOLS_DIR={shlex.quote(os.path.dirname(_curve))}"

localrules: flare_table


rule flares:
    input:
        unpack(first_part),
    output:
        f"{RESULTS}/{{name}}/flares.json",
    params:
        plan=lambda wc: f"{RESULTS}/{wc.name}/plan.json",
        lumflares=LUMFLARES,
        options=FLARES_OPTIONS,
    log:
        f"{RESULTS}/{{name}}/lumflares.log",
    threads: THREADS
    shell:
        "{FLARES_ENV} {FLOW} flares --plan {params.plan:q} --results {RESULTS:q} "
        "--lumflares {params.lumflares:q} --threads {threads} --options={params.options:q} "
        "--out {output:q}"


rule flare_table:
    input:
        expand(f"{RESULTS}/{{name}}/flares.json", name=NAMES),
    output:
        f"{RESULTS}/flares.ecsv",
    params:
        names=NAMES,
    shell:
        "{FLOW} flare-table --results {RESULTS:q} --names {params.names:q} --out {output:q}"
