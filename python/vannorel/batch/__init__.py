"""Batches: many recordings summarised into one CSV row each (or one per
band), in local worker processes (`run_batch`, `summarize_recording`),
on the workers of a Dask scheduler, or as a Slurm job array."""

from .summaries import run_batch, summarise_recording, summarize_recording

__all__ = ["run_batch", "summarise_recording", "summarize_recording"]
