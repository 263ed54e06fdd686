-- The titles stay inside the bodies; the column comes back empty.
alter table repo_thread_reply add column title text;
