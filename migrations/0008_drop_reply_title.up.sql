-- Titles live on in the body; a blank title carries nothing worth keeping.
update repo_thread_reply
set body = title || E'\n\n' || body
where title is not null and btrim(title, E' \t\r\n\f\v') <> '';
alter table repo_thread_reply drop column title;
