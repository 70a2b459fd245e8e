-- "ai" calls that wait on the language model.
wrk.method = "POST"
wrk.path = "/api/v1/functions/ai"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TAVIX_ASKER_TOKEN")
wrk.body = '{"action":"focus_review_question"}'
