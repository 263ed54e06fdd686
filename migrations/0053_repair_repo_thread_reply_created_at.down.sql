-- Nothing to undo: corrected creation times cannot be put back to their wrong values.
select 1;
