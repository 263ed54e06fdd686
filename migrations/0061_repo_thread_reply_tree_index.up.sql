-- The reply tree of one thread, searchable by path: a page finds the replies under its roots through the
-- thread's own paths, never through the same paths of every other thread.
create extension if not exists btree_gist;
create index repo_thread_reply_thread_path on repo_thread_reply using gist (thread_id, id_path);
