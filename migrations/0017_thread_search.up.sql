alter table repo_thread add column search_document tsvector not null default ''::tsvector;

create function repo_thread_search_document_trigger() returns trigger
language plpgsql as $$
begin
    -- Only search_document is written here, which is not a column the trigger watches.
    update repo_thread
    set search_document =
        setweight(to_tsvector('english', coalesce(new.title, '')), 'A')
        || setweight(to_tsvector('english', coalesce(new.body, '')), 'B')
        || setweight(to_tsvector('english', coalesce((
            select string_agg(r.body, ' ' order by r.number)
            from repo_thread_reply r
            where r.thread_id = new.id and not r.is_deleted
        ), '')), 'C')
    where id = new.id;
    return null;
end;
$$;

create function repo_thread_reply_search_document_trigger() returns trigger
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
            select string_agg(r.body, ' ' order by r.number)
            from repo_thread_reply r
            where r.thread_id = t.id and not r.is_deleted
        ), '')), 'C')
    where t.id = target_thread_id;
    return null;
end;
$$;

create trigger repo_thread_search_document_update
    after insert or update of title, body on repo_thread
    for each row execute function repo_thread_search_document_trigger();

create trigger repo_thread_reply_search_document_update
    after insert or update of body, is_deleted or delete on repo_thread_reply
    for each row execute function repo_thread_reply_search_document_trigger();

update repo_thread t
set search_document =
    setweight(to_tsvector('english', coalesce(t.title, '')), 'A')
    || setweight(to_tsvector('english', coalesce(t.body, '')), 'B')
    || setweight(to_tsvector('english', coalesce((
        select string_agg(r.body, ' ' order by r.number)
        from repo_thread_reply r
        where r.thread_id = t.id and not r.is_deleted
    ), '')), 'C');

create index repo_thread_search_document_idx on repo_thread using gin (search_document);
