create or replace function repo_thread_search_document_trigger() returns trigger
language plpgsql as $$
begin
    -- Only search_document is written here, which is not a column the trigger watches.
    update repo_thread
    set search_document =
        setweight(to_tsvector('english', coalesce(new.title, '')), 'A')
        || setweight(to_tsvector('english', coalesce(new.body, '')), 'B')
        || setweight(to_tsvector('english', coalesce((
            select string_agg(c.body, ' ' order by c.number)
            from (
                select distinct on (r.number) r.number, r.body
                from repo_thread_reply r
                where r.thread_id = new.id and not r.is_deleted
                order by r.number, r.version desc
            ) c
        ), '')), 'C')
    where id = new.id;
    return null;
end;
$$;

create or replace function repo_thread_reply_search_document_trigger() returns trigger
language plpgsql as $$
declare
    target_thread_id bigint;
begin
    if tg_op = 'DELETE' then
        target_thread_id := old.thread_id;
    else
        target_thread_id := new.thread_id;
    end if;
    update repo_thread t
    set search_document =
        setweight(to_tsvector('english', coalesce(t.title, '')), 'A')
        || setweight(to_tsvector('english', coalesce(t.body, '')), 'B')
        || setweight(to_tsvector('english', coalesce((
            select string_agg(c.body, ' ' order by c.number)
            from (
                select distinct on (r.number) r.number, r.body
                from repo_thread_reply r
                where r.thread_id = t.id and not r.is_deleted
                order by r.number, r.version desc
            ) c
        ), '')), 'C')
    where t.id = target_thread_id;
    return null;
end;
$$;

drop function repo_thread_search_append(bigint, text);
drop function repo_thread_search_rebuild(bigint);
drop function search_word_count(text);
drop function search_last_position(tsvector);
alter table repo_thread drop column search_tail;
