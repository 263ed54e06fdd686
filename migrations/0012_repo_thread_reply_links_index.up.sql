create index repo_thread_reply_links_gin on repo_thread_reply using gin (links);
