drop index repo_thread_reply_thread_path;
drop extension if exists btree_gist;
