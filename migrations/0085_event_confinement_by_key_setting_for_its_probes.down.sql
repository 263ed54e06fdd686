-- Back to the function whose own setting holds for the whole of each call.
create or replace function event_confinement_of(repo_id bigint, pull_id bigint) returns bigint
language plpgsql stable set enable_seqscan = off as $$
declare
    is_open boolean;
begin
    select repo.is_active and repo.status <> 'deleted' and repo.visibility = 'public' into is_open
    from repo where repo.id = repo_id;
    if is_open and (pull_id is null
                    or exists (select from repo_pull where repo_pull.id = pull_id and repo_pull.visibility = 'public')) then
        return null;
    end if;
    return repo_id;
end;
$$;
